#!/usr/bin/env bash
# Builds every variant and runs every test:
#  1. the Windows program, cross-built with MinGW-w64, and its tests under Wine;
#  2. the unit and in-process tests under AddressSanitizer+UBSan, the threaded
#     ones under ThreadSanitizer;
#  3. each libFuzzer target for a few seconds on its committed corpus;
#  4. the native build and its whole CTest suite (unit, in-process, fuzz
#     corpus replays, soak and abuse tests, end-to-end tests in namespaces).
# A failing step does not stop the others; the script fails if any failed.
# The output ends with the native suite's CTest summary.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
failed=()

step() {  # name, then the command
    local name=$1
    shift
    echo "=== $name"
    local start=$SECONDS
    if "$@"; then
        echo "=== $name: passed ($((SECONDS - start)) s)"
    else
        echo "=== $name: FAILED ($((SECONDS - start)) s)"
        failed+=("$name")
    fi
}

step "windows (MinGW-w64 build, tests under Wine)" scripts/test-windows.sh
step "sanitizers (address+undefined, thread)" scripts/test-sanitizers.sh
step "fuzz targets, 5 s each" scripts/fuzz.sh 5

native() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build build -j "$jobs" &&
        ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
}
if [ ${#failed[@]} -gt 0 ]; then echo "=== earlier steps failed: ${failed[*]}"; fi
echo "=== native build and test suite"
native
status=$?
[ ${#failed[@]} -gt 0 ] && exit 1
exit $status
