#!/usr/bin/env bash
# The Windows program's console run under Wine, serving Linux TURN clients:
# coturn's turnutils_uclient over UDP and TCP, with channels and with Send
# indications, through an echo peer; every message must come back. Runs in
# a network namespace of its own with a Wine server started inside it (Wine
# opens sockets in its server process), so nothing leaves the machine.
# Usage: tests/windows/console_run_test.sh path/to/zjorvane-relay.exe
set -euo pipefail
exe=$(readlink -f "$1")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
: "${WINEPREFIX:?a Wine prefix is needed}"

if [ "${ZJO_IN_NETNS:-}" != 1 ]; then
    # Any Wine server of this prefix outside the namespace goes first.
    "$wineserver" -k 2>/dev/null || true
    exec unshare -n env ZJO_IN_NETNS=1 "$0" "$@"
fi

ip link set lo up
# Ports handed out for port 0 stay above the relayed range.
echo "52000 65000" > /proc/sys/net/ipv4/ip_local_port_range
ip addr add 198.18.0.1/32 dev lo
ip addr add 198.18.0.2/32 dev lo
log=$(mktemp)
cleanup() {
    kill "${relay:-}" "${peer:-}" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    rm -f "$log"
}
trap cleanup EXIT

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
exit $failed
