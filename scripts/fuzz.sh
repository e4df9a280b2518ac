#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time on a working copy of its seed corpus (fuzz/corpus-work/, not committed).
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# A crash leaves its input as fuzz/corpus-work/<target>-crash-* and ends the
# script with a non-zero status; once fixed, copy it into fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds per target]" >&2; exit 2 ;; esac
jobs=$(nproc)

# The newest clang installed. Clang before 19 reports concepts as incomplete,
# which hides std::expected in libstdc++ 12 although clang 16 compiles it;
# the feature macro is raised for those versions.
cc=clang cxx=clang++
for v in 19 18 17 16; do
    if command -v clang++-$v >/dev/null; then cc=clang-$v cxx=clang++-$v; break; fi
done
flags=""
major=$($cxx -dumpversion | cut -d. -f1)
if [ "$major" -lt 19 ]; then flags="-D__cpp_concepts=202002L -Wno-macro-redefined"; fi

CC=$cc CXX=$cxx cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZJO_BUILD_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
targets=(fuzz_message fuzz_framer fuzz_engine fuzz_options fuzz_http)
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
    work=fuzz/corpus-work/$target
    mkdir -p "$work"
    cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    echo "== $target for ${seconds}s ($cxx)"
    if ! ./build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
        -artifact_prefix=fuzz/corpus-work/"$target"- "$work"; then
        status=1
    fi
done
exit $status
