#!/usr/bin/env bash
# Builds the relay and the benchmark tools in build-bench (Release), then runs
# the benchmark suite (bench/run.py) inside a network namespace of its own.
# Usage: scripts/bench.sh [--quick] [bench/run.py options]
# Our relay gets its thread count from ZJO_RELAY_TURN_THREADS (ZJO_BENCH_RELAY_THREADS_ENV
# names another variable) or an option, ZJO_BENCH_RELAY_THREADS_OPT='-threads={n}'.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZJO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZJO_BUILD_BENCH=ON -DZJO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
exec $sudo /usr/bin/python3 bench/run.py --build "$build" "$@"
