#!/usr/bin/env bash
# The Windows program under Wine on several event loops, under load from
# Linux TURN clients: tests/platform/win32/stress_client.py. Runs in a network
# namespace of its own with a Wine server started inside it (Wine opens
# sockets in its server process), so nothing leaves the machine.
# Usage: tests/platform/win32/stress_test.sh path/to/zjorvane-relay.exe [stress_client.py options]
set -euo pipefail
exe=$(readlink -f "$1")
shift
here=$(dirname "$(readlink -f "$0")")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
: "${WINEPREFIX:?a Wine prefix is needed}"

if [ "${ZJO_IN_NETNS:-}" != 1 ]; then
    # Any Wine server of this prefix outside the namespace goes first.
    "$wineserver" -k 2>/dev/null || true
    exec "$here/../../support/netns.sh" --flag ZJO_IN_NETNS -- "$0" "$exe" "$@"
fi

cleanup() { "$wineserver" -k 2>/dev/null || true; }
trap cleanup EXIT
"$wine" wineboot >/dev/null 2>&1 || true
/usr/bin/python3 "$here/stress_client.py" --wine "$wine" --relay "$exe" "$@"
