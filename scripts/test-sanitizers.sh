#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#  - build-asan: every unit and in-process test (the fuzz corpora included)
#    with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer;
#  - build-tsan: the tests that run threads (the Asio entrances, Start and
#    Close, the diagnostics writer) with ThreadSanitizer.
# Any report fails the test that caused it (-fno-sanitize-recover=all and the
# options below). The end-to-end tests run the program in namespaces and are
# left to scripts/test.sh, the soak tests to scripts/soak.sh.
# Usage: scripts/test-sanitizers.sh [asan|tsan]... (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(asan tsan)

# Folders whose tests start threads (the diagnostics writer included); only
# these run under ThreadSanitizer.
tsan_dirs=(tests/turn/engine tests/turn/net tests/metrics tests/relay)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Line tables only (-g1) keep the reports' stack traces and halve the debug
# information; AddressSanitizer's build is not optimised, which halves its
# compile time, while ThreadSanitizer's tests run threads and want -O1.
configure() {  # build-dir sanitizers optimisation
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$3 -g1" \
        -DZJO_SANITIZE="$2" >/dev/null
}

# A pattern for the tests whose executable lives in one of the given build
# folders (also when a wrapper such as a namespace script runs it): their
# suite names, which stay short however many tests there are.
tests_in() {  # build-dir folder...
    local build=$1
    shift
    ctest --test-dir "$build" --show-only=json-v1 | /usr/bin/python3 -c '
import json, os, re, sys
build, dirs = os.path.abspath(sys.argv[1]), [os.path.join(os.path.abspath(sys.argv[1]), d) + os.sep for d in sys.argv[2:]]
suites = sorted({t["name"].split(".")[0] for t in json.load(sys.stdin).get("tests", [])
                 if any(os.path.abspath(arg).startswith(d) for arg in t.get("command", []) for d in dirs)})
print("^(" + "|".join(re.escape(s) for s in suites) + ")[.]" if suites else "")
' "$build" "$@"
}

status=0
for v in "${variants[@]}"; do
    case $v in
    asan)
        echo "== address,undefined (build-asan)"
        configure build-asan address,undefined -O0
        cmake --build build-asan -j "$jobs"
        ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 300 -LE 'e2e|soak' || status=1
        ;;
    tsan)
        echo "== thread (build-tsan)"
        configure build-tsan thread -O1
        # Only the thread-running test programs (and what they need) are built.
        targets=()
        for d in "${tsan_dirs[@]}"; do
            [ -f "$d/CMakeLists.txt" ] || continue
            while read -r t; do targets+=("$t"); done < <(sed -n 's/^[[:space:]]*zjo_test(\([A-Za-z0-9_.-]*\).*/\1/p' "$d/CMakeLists.txt")
        done
        if [ ${#targets[@]} -eq 0 ]; then
            echo "no thread-running tests to build"
            continue
        fi
        cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
        regex=$(tests_in build-tsan "${tsan_dirs[@]}")
        if [ -z "$regex" ]; then
            echo "no thread-running tests found"
            status=1
            continue
        fi
        ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 300 -R "$regex" || status=1
        ;;
    *)
        echo "usage: scripts/test-sanitizers.sh [asan|tsan]..." >&2
        exit 2
        ;;
    esac
done
exit $status
