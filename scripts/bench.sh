#!/usr/bin/env bash
# Builds the relay and the benchmark tools in build-bench (Release) and the
# Windows program in build-windows, then runs the benchmark suite
# (bench/run.py) inside a network namespace of its own.
# Usage: scripts/bench.sh [--quick] [bench/run.py options]
# Our relay gets its thread count from ZJO_RELAY_TURN_THREADS (ZJO_BENCH_RELAY_THREADS_ENV
# names another variable) or an option, ZJO_BENCH_RELAY_THREADS_OPT='-threads={n}'.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZJO_BENCH_BUILD:-build-bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
# The Windows program, for its figures under Wine.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$(nproc)" --target zjorvane-relay >/dev/null
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
exec $sudo /usr/bin/python3 bench/run.py --build "$build" "$@"
