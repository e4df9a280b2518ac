#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with MinGW-w64 into
# build-windows and runs them under Wine in a fresh, throw-away prefix: the
# CTest suite first, then install and uninstall of the .exe itself, its
# console run serving Linux clients, and a run on several loops under load.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Everything runs in a network namespace of its own where the system allows
# one, as the native relay tests do: loopback up and 198.18.0.1-3 on it, so
# fixed ports are free and peers live on addresses the relay does not refuse.
if [ -z "${ZJO_WINE_IN_NETNS:-}" ]; then
  exec tests/support/netns.sh --flag ZJO_WINE_IN_NETNS --run-anyway -- "$0" "$@"
fi

wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || { echo "test-windows: Wine is not installed (Debian package wine64)" >&2; exit 1; }

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-windows -j "$jobs"

WINEPREFIX=$(mktemp -d /tmp/zjo-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINE="$wine"
# No Mono or Gecko: nothing here needs them, and their installers want a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  WINEPREFIX="$WINEPREFIX" "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1
# wineboot returns while the new prefix is still being set up: wait for that
# to end, then keep one Wine server for the whole run, so that no test starts
# while a server is coming up or going away.
"$wineserver" -w
"$wineserver" -p

status=0
# The e2e label marks the Linux host's scripts around the native program.
# The relay's own tests listen on fixed ports and here share one namespace,
# so they run one at a time after the others.
fixed_ports=$(ctest --test-dir build-windows --show-only=json-v1 | /usr/bin/python3 -c '
import json, re, sys
tests = json.load(sys.stdin)["tests"]
print("|".join("^" + re.escape(t["name"]) + "$" for t in tests
               if any(c.endswith("relay_test.exe") for c in t.get("command", []))))')
ctest --test-dir build-windows -j "$jobs" --output-on-failure --timeout 300 -LE e2e ${fixed_ports:+-E "$fixed_ports"} || status=1
if [ -n "$fixed_ports" ]; then
  ctest --test-dir build-windows --output-on-failure --timeout 300 -R "$fixed_ports" || status=1
fi
tests/windows/install_test.sh build-windows/zjorvane-relay.exe || status=1
tests/windows/console_run_test.sh build-windows/zjorvane-relay.exe || status=1
tests/windows/console_code_page_test.sh build-windows/zjorvane-relay.exe \
  build-windows/tests/windows/console_code_page_probe.exe || status=1
tests/windows/stress_test.sh build-windows/zjorvane-relay.exe || status=1
exit $status
