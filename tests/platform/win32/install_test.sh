#!/usr/bin/env bash
# install and uninstall of the Windows program under Wine, looked at with
# Wine's own reg and sc. Usage: tests/platform/win32/install_test.sh PROGRAM.exe
# with WINEPREFIX set to a prefix that wineboot has made.
#
# Where Wine differs from Windows, this script says so and the step is
# covered by the service tests against the fake Windows layer instead:
# - Wine's service manager starts a service in session 1, so the started
#   program's isService answers false, it takes the console branch and ends
#   at once; StartServiceW then fails, install ends with that error (status
#   1, the service registered and not started) and the two lines of a
#   successful install are not printed.
# - Wine's sc has no qc, qdescription or qfailure; the configuration is read
#   from the service's registry key, where Wine's service manager keeps it.
# - Wine 8's service manager does not keep the failure actions.
# - Wine sets ProgramFiles in every process it starts, so the install folder
#   without it is covered by the fake alone.
set -uo pipefail

exe=$(realpath "$1")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
: "${WINEPREFIX:?WINEPREFIX must name a prefix made by wineboot}"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok   $1"; }
failed() {
    echo "FAIL $1" >&2
    failures=$((failures + 1))
}
expect_eq() { # description, actual, expected
    if [ "$2" == "$3" ]; then pass "$1"; else failed "$1: got [$2], want [$3]"; fi
}

w() { timeout 120 "$wine" "$@" 2>/dev/null | tr -d '\r'; }
# The data of one registry value, or nothing.
regval() { w reg query "$1" /v "$2" | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print; exit }'; }
regtype() { w reg query "$1" /v "$2" | awk -v n="$2" '$1 == n { print $2; exit }'; }
haskey() { timeout 120 "$wine" reg query "$1" >/dev/null 2>&1; }

svc='HKLM\System\CurrentControlSet\Services\ZJOrvaneRelay'
src='HKLM\System\CurrentControlSet\Services\EventLog\Application\ZJOrvaneRelay'
drive="$WINEPREFIX/drive_c"
installed="$drive/Program Files/ZJ Orvane Relay/zjorvane-relay.exe"
download_dir="$drive/users/Public/Downloads"
mkdir -p "$download_dir"
cp "$exe" "$download_dir/zjorvane-relay.exe"
downloaded='C:\users\Public\Downloads\zjorvane-relay.exe'
secret='Zq7-unlikely-Secret-4711'
date_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# run OUT ERR program args...: the exit status in $rc.
run() {
    local out=$1 err=$2
    shift 2
    (cd "$drive" && timeout 120 "$wine" "$@" >"$out" 2>"$err")
    rc=$?
    tr -d '\r' <"$out" >"$out.t" && mv "$out.t" "$out"
    tr -d '\r' <"$err" >"$err.t" && mv "$err.t" "$err"
}

# --- without a secret: nothing changes
run "$work/out" "$work/err" "$downloaded" install -public-ip 192.0.2.10
expect_eq "install without a secret: status" "$rc" 1
if grep -Eq "${date_re}-secret is required\$" "$work/err"; then pass "install without a secret: fatal line"; else failed "install without a secret: $(cat "$work/err")"; fi
if haskey "$svc"; then failed "install without a secret left a service"; else pass "install without a secret: no service"; fi

# --- settings the relay would refuse at its start: its message, nothing changes
for bad in "-public-ip not-an-ip|public IP \"not-an-ip\" isn't a valid IP address" \
    "-public-ip 192.0.2.10 -min-port=5 -max-port=1|max port must be above min port"; do
    args=${bad%%|*}
    message=${bad#*|}
    # shellcheck disable=SC2086
    run "$work/out" "$work/err" "$downloaded" install -secret "$secret" $args
    expect_eq "install $args: status" "$rc" 1
    if grep -Eq "${date_re}" "$work/err" && [ "$(cut -c21- "$work/err")" == "$message" ]; then
        pass "install $args: the relay's message"
    else
        failed "install $args: $(cat "$work/err")"
    fi
    if haskey "$svc" || [ -e "$installed" ]; then
        failed "install $args changed something"
    else
        pass "install $args: nothing changed"
    fi
done

# --- install from a downloaded copy
run "$work/out" "$work/err" "$downloaded" install -secret "$secret" -public-ip 192.0.2.10
if [ "$rc" -eq 0 ]; then
    expect_eq "install: the two lines" "$(cat "$work/out")" \
        "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:3478.
Open UDP+TCP 3478 and UDP 49160-49260 in the firewall (inbound) if computers outside this network connect."
else
    # Wine: the started service takes the console branch (session 1) and the start fails.
    expect_eq "install under Wine: status after the failed start" "$rc" 1
    expect_eq "install under Wine: nothing on standard output" "$(cat "$work/out")" ""
    # The system's text as every error is written: lower case, no closing full stop.
    if [ "$(wc -l <"$work/err")" -eq 1 ] && grep -Eq "${date_re}[^A-Z].*[^.]\$" "$work/err"; then
        pass "install under Wine: one fatal line with the start error ($(cut -c21- "$work/err"))"
    else
        failed "install under Wine: $(cat "$work/err")"
    fi
fi

if cmp -s "$exe" "$installed"; then pass "the program is copied into the install folder"; else failed "no copy at $installed"; fi

expected_line='"C:\Program Files\ZJ Orvane Relay\zjorvane-relay.exe" -public-ip 192.0.2.10 -port=3478 -min-port=49160 -max-port=49260 -allow-private=true'
expect_eq "command line" "$(regval "$svc" ImagePath)" "$expected_line"
expect_eq "display name" "$(regval "$svc" DisplayName)" "ZJ Orvane Relay"
expect_eq "description" "$(regval "$svc" Description)" \
    "Relays ZJ Orvane sessions on this network so their traffic stays on equipment you control."
expect_eq "start type: automatic" "$(regval "$svc" Start)" 0x2
expect_eq "service type: own process" "$(regval "$svc" Type)" 0x10
expect_eq "error control: ignore" "$(regval "$svc" ErrorControl)" 0x0
expect_eq "account: LocalSystem" "$(regval "$svc" ObjectName)" LocalSystem
failure_actions=$(regval "$svc" FailureActions)
if [ -z "$failure_actions" ]; then
    echo "note Wine keeps no failure actions; the recovery action is checked against the fake"
else
    # SERVICE_FAILURE_ACTIONS as Windows stores it: reset period 86400, one action, restart after 5000 ms.
    case "$failure_actions" in
        80510100*0100000088130000*) pass "recovery: restart after 5 s, reset after a day" ;;
        *) failed "recovery: $failure_actions" ;;
    esac
fi
# Wine's sc query answers nothing while its service manager still waits for
# the failed start; it is asked again for up to ten seconds.
sc_out=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
    sc_out=$(w sc query ZJOrvaneRelay)
    grep 'SERVICE_NAME: ZJOrvaneRelay' <<<"$sc_out" >/dev/null && break
    sleep 1
done
if grep 'STATE *: 1  STOPPED' <<<"$sc_out" >/dev/null; then pass "sc query: registered, stopped"; else failed "sc query: $sc_out"; fi

expect_eq "event source: CustomSource" "$(regval "$src" CustomSource)" 0x1
expect_eq "event source: EventMessageFile type" "$(regtype "$src" EventMessageFile)" REG_EXPAND_SZ
expect_eq "event source: EventMessageFile" "$(regval "$src" EventMessageFile)" '%SystemRoot%\System32\EventCreate.exe'
expect_eq "event source: TypesSupported" "$(regval "$src" TypesSupported)" 0x7

expect_eq "stored secret: a binary value" "$(regtype "$svc\\Parameters" SharedSecret)" REG_BINARY
w reg export 'HKLM\System' "C:\\zjo-export.reg" >/dev/null
export_file="$drive/zjo-export.reg"
# The export in UTF-16 and its hex dumps, as plain text, hex digits only.
iconv -f UTF-16LE -t UTF-8 "$export_file" 2>/dev/null >"$work/export.txt" || cp "$export_file" "$work/export.txt"
hexdigits=$(tr -d '\r\n\\ ,' <"$work/export.txt" | tr 'A-F' 'a-f')
ascii_hex=$(printf '%s' "$secret" | od -An -tx1 | tr -d ' \n')
utf16_hex=$(printf '%s' "$secret" | iconv -t UTF-16LE | od -An -tx1 | tr -d ' \n')
if grep -qF "$secret" "$work/export.txt" "$export_file" || [[ "$hexdigits" == *"$ascii_hex"* ]] ||
    [[ "$hexdigits" == *"$utf16_hex"* ]]; then
    failed "the secret is in the registry in clear"
else
    pass "the secret is nowhere in the registry in clear"
fi
rm -f "$export_file"

# --- install again from another place with other options: the old service goes first,
# its Environment value (the ZJO_RELAY_ settings an operator added) goes over to the new one
kept='HKLM\Software\ZJ Orvane Relay'
w reg add "$svc" /v Environment /t REG_MULTI_SZ /d 'ZJO_RELAY_METRICS=127.0.0.1:9641\0ZJO_RELAY_TURN_LOG=info' /f >/dev/null
environment='ZJO_RELAY_METRICS=127.0.0.1:9641\0ZJO_RELAY_TURN_LOG=info'  # as reg query shows it
expect_eq "the operator's Environment value" "$(regtype "$svc" Environment) $(regval "$svc" Environment)" \
    "REG_MULTI_SZ $environment"
run "$work/out" "$work/err" "$downloaded" install -secret "$secret" -public-ip 192.0.2.10 -port=4000
echo "note reinstall: status $rc, $(cut -c21- "$work/err")"
if [ "$(regval "$svc" ImagePath)" != "${expected_line/3478/4000}" ]; then
    # The old service is only marked for deletion while the service manager
    # still holds it (here: Wine, after the failed start), so the creation is
    # refused and install says so. Once it is gone, install works.
    if grep -Eq 'exists|marked for deletion' "$work/err"; then
        pass "reinstall while the old service is still marked for deletion: refused ($(cut -c21- "$work/err"))"
    else
        failed "reinstall: $(cat "$work/err")"
    fi
    # Wine's service manager keeps the old service for up to a minute after
    # the failed start; install is simply run again until it is gone.
    started=$(date +%s)
    while grep -Eq 'exists|marked for deletion' "$work/err" && [ $(($(date +%s) - started)) -lt 90 ]; do
        sleep 3
        run "$work/out" "$work/err" "$downloaded" install -secret "$secret" -public-ip 192.0.2.10 -port=4000
    done
    echo "note reinstall: the old service was gone after about $(($(date +%s) - started)) s"
fi
expect_eq "reinstall: the new command line" "$(regval "$svc" ImagePath)" "${expected_line/3478/4000}"
expect_eq "reinstall: the Environment value carried over" "$(regtype "$svc" Environment) $(regval "$svc" Environment)" \
    "REG_MULTI_SZ $environment"
if haskey "$kept"; then failed "reinstall left the kept settings"; else pass "reinstall: nothing kept beyond it"; fi

# --- install again from the installed copy: no copy, the service exists already
run "$work/out" "$work/err" 'C:\Program Files\ZJ Orvane Relay\zjorvane-relay.exe' install -secret "$secret" -public-ip 192.0.2.10
expect_eq "install from the installed copy: status" "$rc" 1
if grep -q "copy to" "$work/err" || ! grep -q "exists" "$work/err"; then
    failed "install from the installed copy: $(cat "$work/err")"
else
    pass "install from the installed copy: no uninstall, no copy ($(cut -c21- "$work/err"))"
fi

# --- uninstall
run "$work/out" "$work/err" "$downloaded" uninstall
expect_eq "uninstall: status" "$rc" 0
expect_eq "uninstall: no output" "$(cat "$work/out" "$work/err")" ""
if haskey "$svc"; then failed "uninstall left the service key"; else pass "uninstall: the service is gone"; fi
if haskey "$src"; then failed "uninstall left the event source"; else pass "uninstall: the event source is gone"; fi
if haskey "$svc\\Parameters"; then failed "uninstall left the stored secret"; else pass "uninstall: the stored secret is gone"; fi
if [ -f "$installed" ]; then pass "uninstall: the install folder and the copy stay"; else failed "uninstall removed the copy"; fi

run "$work/out" "$work/err" "$downloaded" uninstall
expect_eq "uninstall with nothing installed: status" "$rc" 0
expect_eq "uninstall with nothing installed: no output" "$(cat "$work/out" "$work/err")" ""

if [ "$failures" -ne 0 ]; then
    echo "install_test: $failures check(s) failed" >&2
    exit 1
fi
echo "install_test: all checks passed"
