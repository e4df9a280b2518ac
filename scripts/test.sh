#!/usr/bin/env bash
# Builds every variant and runs every test; the output ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
