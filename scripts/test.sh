#!/usr/bin/env bash
# Builds every variant and runs every test:
#  1. the native build and its whole CTest suite (unit, in-process, fuzz
#     corpus replays, soak and abuse tests, end-to-end tests in namespaces),
#     first, so that a break shows within minutes;
#  2. the Windows program, cross-built with MinGW-w64, and its tests under Wine;
#  3. the unit and in-process tests under AddressSanitizer+UBSan, the threaded
#     ones under ThreadSanitizer;
#  4. each libFuzzer target for a few seconds on its committed corpus.
# A failing step does not stop the others; the script fails if any failed.
# The output ends with the steps' verdicts and the native suite's CTest
# summary.
set -uo pipefail
cd "$(dirname "$0")/.."
# Every test runs here: one that needs a network namespace and cannot make
# one fails with a line saying so (tests/support/netns.sh, NEED_NETNS, the
# Python kit), rather than passing as a skip.
export ZJO_REQUIRE_NETNS=1
jobs=$(nproc)
failed=()
verdicts=()

step() {  # name, then the command
    local name=$1
    shift
    echo "=== $name"
    local start=$SECONDS
    if "$@"; then
        verdicts+=("=== $name: passed ($((SECONDS - start)) s)")
    else
        verdicts+=("=== $name: FAILED ($((SECONDS - start)) s)")
        failed+=("$name")
    fi
    echo "${verdicts[-1]}"
}

native_log=build/ctest-native.log
native() {
    rm -f "$native_log"
    cmake --preset native >/dev/null &&
        cmake --build --preset native -j "$jobs" &&
        scripts/ctest.sh --preset native -j "$jobs" --no-tests=error 2>&1 | tee "$native_log"
}

step "native build and test suite" native
step "windows (MinGW-w64 build, tests under Wine)" scripts/test-windows.sh
step "sanitizers (address+undefined, thread, address+undefined on Asio)" scripts/test-sanitizers.sh
step "fuzz targets, 5 s each" scripts/fuzz.sh 5

echo "=== summary"
printf '%s\n' "${verdicts[@]}"
# The native suite's closing lines again, so the run ends with them.
if [ -f "$native_log" ]; then
    sed -n '/tests passed, .* tests failed out of/,$p' "$native_log"
fi
[ ${#failed[@]} -eq 0 ]
