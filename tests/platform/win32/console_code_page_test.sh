#!/usr/bin/env bash
# The Windows program under Wine in a console (a pseudo-terminal from
# script(1), so that Wine gives the processes a real console): whichever way
# it ends, the console's output code page is what it was before.
# Usage: tests/platform/win32/console_code_page_test.sh PROGRAM.exe PROBE.exe
# with WINEPREFIX set to a prefix that wineboot has made.
set -uo pipefail
exe=$(realpath "$1")
probe=$(realpath "$2")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
: "${WINEPREFIX:?WINEPREFIX must name a prefix made by wineboot}"
export WINEDEBUG=${WINEDEBUG:--all}

drive="$WINEPREFIX/drive_c"
cp "$exe" "$drive/zjo-relay.exe"
cp "$probe" "$drive/zjo-probe.exe"
trap 'rm -f "$drive/zjo-relay.exe" "$drive/zjo-probe.exe"' EXIT

failures=0
# Each way out: help (the option reader ends the process), no secret (main
# returns 2), a fatal line (status 1), a bad option (status 2).
for args in "-h" "" "install" "-bogus"; do
    out=$(cd "$drive" && timeout 120 script -qec \
        "$wine cmd /c \"zjo-probe.exe & zjo-relay.exe $args >nul 2>nul & zjo-probe.exe\"" /dev/null 2>&1 |
        tr -d '\r' | sed 's/\x1b\[[^a-zA-Z]*[a-zA-Z]//g' | grep -E '^[0-9]+$')
    before=$(sed -n 1p <<<"$out")
    after=$(sed -n 2p <<<"$out")
    if [ -n "$before" ] && [ "$before" != 65001 ] && [ "$before" == "$after" ]; then
        echo "ok   code page $before kept after \"zjorvane-relay $args\""
    else
        echo "FAIL \"zjorvane-relay $args\": code page before [$before], after [$after]" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
