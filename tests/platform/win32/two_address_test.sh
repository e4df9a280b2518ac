#!/usr/bin/env bash
# The Windows program under Wine on a machine with two addresses, on one link
# and on two (tests/e2e/two_address_test.py), over UDP and TCP: its several
# loops read the UDP port through one socket (overlapped WSARecvMsg with
# IP_PKTINFO), answer with WSASendMsg and bind each relayed port to the
# relayed address; every case must work end to end. Wine neither applies the
# source WSASendMsg is given nor binds a UDP socket to the one address asked
# (it takes 0.0.0.0 and the interface), so here the sources are checked for
# their ports only; the network tests check the message Windows is handed.
# Each case runs in a network namespace of its own with a Wine server
# started inside it.
# Usage: tests/platform/win32/two_address_test.sh path/to/zjorvane-relay.exe
set -euo pipefail
exe=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
: "${WINEPREFIX:?a Wine prefix is needed}"

if [ $# -eq 3 ]; then
    # One case, inside its namespace.
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
    "$wineserver" -p
    /usr/bin/python3 "$here/../../e2e/two_address_test.py" --wine "$wine" --relay "$exe" --form "$2" \
        --transport "$3"
    exit
fi

status=0
for form in one-link two-links; do
    for transport in udp tcp; do
        # Any Wine server of this prefix outside the namespace goes first.
        "$wineserver" -k 2>/dev/null || true
        if out=$("$here/../../support/netns.sh" --addrs 3 --stdin-null -- "$0" "$exe" "$form" "$transport" 2>&1); then
            echo "PASS two-address $form $transport"
        else
            echo "FAIL two-address $form $transport"
            echo "$out" | tail -20
            status=1
        fi
    done
done
exit $status
