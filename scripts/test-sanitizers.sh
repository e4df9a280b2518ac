#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#  - build-asan: every unit and in-process test (the fuzz corpora included)
#    with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer;
#  - build-tsan: the tests that run threads (the Asio entrances, Start and
#    Close, the diagnostics writer) with ThreadSanitizer;
#  - build-asan-asio: the network layer's and the relay's tests again with
#    the portable Asio backend under the relayed sockets (what Windows runs)
#    in place of epoll, with the sanitizers of build-asan; only those two
#    test programs are built there.
# Any report fails the test that caused it (-fno-sanitize-recover=all and the
# presets' sanitizer options). The end-to-end tests run the program in
# namespaces and are left to scripts/test.sh, the soak tests to scripts/soak.sh.
# Usage: scripts/test-sanitizers.sh [asan|tsan|asan-asio]... (all three by default)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(asan tsan asan-asio)

status=0
# The settings of each build, the tests it runs and the sanitizers' options
# are the presets of the same names in CMakePresets.json; the ThreadSanitizer
# build builds only the test programs labelled `threads`, the Asio one only
# the two whose code the backend changes.
for v in "${variants[@]}"; do
    case $v in
    asan) echo "== address,undefined (build-asan)" ;;
    tsan) echo "== thread (build-tsan)" ;;
    asan-asio) echo "== address,undefined, Asio backend (build-asan-asio)" ;;
    *)
        echo "usage: scripts/test-sanitizers.sh [asan|tsan|asan-asio]..." >&2
        exit 2
        ;;
    esac
    cmake --preset "$v" >/dev/null
    cmake --build --preset "$v" -j "$jobs"
    ctest --preset "$v" -j "$jobs" --no-tests=error || status=1
done
exit $status
