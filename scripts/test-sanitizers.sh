#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#  - build-asan: every unit and in-process test (the fuzz corpora included)
#    with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer;
#  - build-tsan: the tests that run threads (the Asio entrances, Start and
#    Close, the diagnostics writer) with ThreadSanitizer.
# Any report fails the test that caused it (-fno-sanitize-recover=all and the
# presets' sanitizer options). The end-to-end tests run the program in
# namespaces and are left to scripts/test.sh, the soak tests to scripts/soak.sh.
# Usage: scripts/test-sanitizers.sh [asan|tsan]... (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(asan tsan)

status=0
# The settings of each build, the tests it runs and the sanitizers' options
# are the presets of the same names in CMakePresets.json; the ThreadSanitizer
# build builds only the test programs labelled `threads`.
for v in "${variants[@]}"; do
    case $v in
    asan) echo "== address,undefined (build-asan)" ;;
    tsan) echo "== thread (build-tsan)" ;;
    *)
        echo "usage: scripts/test-sanitizers.sh [asan|tsan]..." >&2
        exit 2
        ;;
    esac
    cmake --preset "$v" >/dev/null
    cmake --build --preset "$v" -j "$jobs"
    ctest --preset "$v" -j "$jobs" --no-tests=error || status=1
done
exit $status
