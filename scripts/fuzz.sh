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

# The preset's clang 19 is the first whose concepts are complete for
# libstdc++ 12's std::expected; scripts/install-deps.sh fuzz installs it.
command -v clang++-19 >/dev/null || { echo "fuzz: clang++-19 is not installed (scripts/install-deps.sh fuzz)" >&2; exit 1; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
targets=(fuzz_message fuzz_framer fuzz_engine fuzz_options fuzz_http)

status=0
for target in "${targets[@]}"; do
    work=fuzz/corpus-work/$target
    mkdir -p "$work"
    cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    echo "== $target for ${seconds}s"
    if ! ./build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
        -artifact_prefix=fuzz/corpus-work/"$target"- "$work"; then
        status=1
    fi
done
exit $status
