#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with MinGW-w64 into
# build-windows and runs them under Wine in a fresh, throw-away prefix: the
# CTest suite first, then install and uninstall of the .exe itself, its
# console run serving Linux clients, a run on several loops under load, its
# sources on a machine with two addresses, and the release zip built from it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Everything runs in a network namespace of its own where the system allows
# one, as the native relay tests do: loopback up and 198.18.0.1-3 on it, so
# fixed ports are free and peers live on addresses the relay does not refuse.
# Under CI=true and in `make test` no namespace is a failure (netns.sh says
# why). The relay's socket tests skip under Wine by design: they run natively.
if [ -z "${ZJO_WINE_IN_NETNS:-}" ]; then
  exec tests/support/netns.sh --flag ZJO_WINE_IN_NETNS --run-anyway -- "$0" "$@"
fi

wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || { echo "test-windows: Wine is not installed (Debian package wine64)" >&2; exit 1; }

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"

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
# The relay's own tests listen on fixed ports and here share one namespace;
# their resource lock makes them take turns.
ctest --preset mingw -j "$jobs" --no-tests=error || status=1
# The release zip of `make dist`, from this build.
/usr/bin/python3 tests/dist/windows_zip_test.py --repo . --build build-windows || status=1
tests/platform/win32/install_test.sh build-windows/zjorvane-relay.exe || status=1
tests/platform/win32/console_run_test.sh build-windows/zjorvane-relay.exe || status=1
tests/platform/win32/console_code_page_test.sh build-windows/zjorvane-relay.exe \
  build-windows/tests/platform/win32/console_code_page_probe.exe || status=1
tests/platform/win32/stress_test.sh build-windows/zjorvane-relay.exe || status=1
tests/platform/win32/two_address_test.sh build-windows/zjorvane-relay.exe || status=1
exit $status
