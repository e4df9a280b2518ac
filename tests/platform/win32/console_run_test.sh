#!/usr/bin/env bash
# The Windows program's console run under Wine, serving Linux TURN clients:
# coturn's turnutils_uclient over UDP and TCP, with channels and with Send
# indications, through an echo peer; every message must come back. Runs in
# a network namespace of its own with a Wine server started inside it (Wine
# opens sockets in its server process), so nothing leaves the machine.
# Then its /metrics must count exactly the datagrams relayed, /health must
# say ok, and its log (standard error, and the file of ZJO_RELAY_LOG_FILE
# alike) must hold the allocation records.
# Usage: tests/platform/win32/console_run_test.sh path/to/zjorvane-relay.exe
set -euo pipefail
exe=$(readlink -f "$1")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
: "${WINEPREFIX:?a Wine prefix is needed}"

if [ "${ZJO_IN_NETNS:-}" != 1 ]; then
    # Any Wine server of this prefix outside the namespace goes first.
    "$wineserver" -k 2>/dev/null || true
    exec "$(dirname "$(readlink -f "$0")")/../../support/netns.sh" --addrs 2 --flag ZJO_IN_NETNS -- "$0" "$@"
fi

log=$(mktemp)
logfile=$(mktemp)
cleanup() {
    kill "${relay:-}" "${peer:-}" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    rm -f "$log" "$logfile" "$logfile".[1-5]
}
trap cleanup EXIT

# Wine's drive Z: is the Linux root.
winlogfile="Z:${logfile//\//\\}"
ZJO_RELAY_METRICS=127.0.0.1:9641 ZJO_RELAY_TURN_LOG=info ZJO_RELAY_LOG_FILE="$winlogfile" \
    "$wine" "$exe" -secret 'console run secret' -public-ip 198.18.0.1 -port 3478 >"$log" 2>&1 &
relay=$!
turnutils_peer -L 198.18.0.2 -p 3480 >/dev/null 2>&1 &
peer=$!
for _ in $(seq 1 100); do
    grep -q "relay listening on 0.0.0.0:3478 (UDP+TCP), relaying 198.18.0.1:49160-49260" "$log" && break
    sleep 0.2
done
failed=0
grep -q "relay listening on" "$log" || { echo "FAIL the relay did not start"; cat "$log"; exit 1; }
echo "ok   start line"
for mode in "udp channel:" "udp send:-s" "tcp channel:-t" "tcp send:-t -s"; do
    name=${mode%%:*}
    flags=${mode#*:}
    # shellcheck disable=SC2086
    out=$(timeout 60 turnutils_uclient $flags -W 'console run secret' -e 198.18.0.2 -r 3480 -n 50 -m 2 -c 198.18.0.1 2>&1 || true)
    if grep -q "Total lost packets 0 (0.000000%)" <<<"$out"; then
        echo "ok   $name: every message came back"
    else
        echo "FAIL $name"
        grep -i "lost\|error" <<<"$out" | head -5
        failed=1
    fi
done
# Four runs of two clients with 50 messages each, every one relayed both ways.
scrape=$(/usr/bin/python3 - <<'PY'
import re, urllib.request
body = urllib.request.urlopen("http://127.0.0.1:9641/metrics", timeout=10).read().decode()
def value(key):
    m = re.search("^" + re.escape(key) + r" (\S+)$", body, re.M)
    return float(m.group(1)) if m else None
print(value('zjo_relay_relayed_datagrams_total{direction="to_peer"}'),
      value('zjo_relay_relayed_datagrams_total{direction="to_client"}'),
      value('zjo_relay_allocations_made_total{transport="udp"}'),
      value('zjo_relay_allocations_made_total{transport="tcp"}'),
      "build_info" if re.search(r'^zjo_relay_build_info\{version="[^"]+"\} 1$', body, re.M) else "no-build-info",
      urllib.request.urlopen("http://127.0.0.1:9641/health", timeout=10).read().decode().strip())
PY
) || scrape="no answer"
read -r toPeer toClient udpMade tcpMade info health <<<"$scrape"
made=$(grep -c "allocation made: client 198.18.0.1:[0-9]* \(UDP\|TCP\) username" "$log" || true)
if [ "$failed" = 0 ] && [ "$toPeer" = 400.0 ] && [ "$toClient" = 400.0 ] && [ "$info" = build_info ] &&
   [ "$made" -ge 8 ] && [ "$made" = "$(/usr/bin/python3 -c "print(int($udpMade + $tcpMade))" 2>/dev/null)" ]; then
    echo "ok   /metrics: 400 datagrams each way, $made allocations, each with its record"
else
    echo "FAIL /metrics: $scrape; $made allocation records"
    failed=1
fi
if [ "$health" = ok ]; then echo "ok   /health"; else echo "FAIL /health: $health"; failed=1; fi
if grep -q "relay additions: metrics on 127.0.0.1:9641, log file .*, log level info" "$log"; then
    echo "ok   the additions line"
else
    echo "FAIL no additions line"; failed=1
fi
inFile=$(grep -c "allocation made: client 198.18.0.1:[0-9]* \(UDP\|TCP\) username" "$logfile" || true)
if [ "$inFile" = "$made" ] && grep -q "relay listening on 0.0.0.0:3478" "$logfile"; then
    echo "ok   the log file holds the start line and all $inFile records"
else
    echo "FAIL the log file holds $inFile records of $made"; head -5 "$logfile"; failed=1
fi
exit $failed
