#!/usr/bin/env bash
# Runs ctest with the given arguments and ends with one line saying how
# many tests were skipped and why they usually are, so a skip never reads
# as a pass. Status: ctest's own.
# Usage: scripts/ctest.sh [CTEST ARGS...]
set -uo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
skipped=$(sed -n '/The following tests did not run:/,$p' "$log" | grep -c '(Skipped)' || true)
if [ "$skipped" -eq 0 ]; then
  echo "ctest: no test skipped"
else
  echo "ctest: $skipped tests SKIPPED (the socket tests need a network namespace: root where" \
    "'unshare -n' works; under CI=true they fail instead)"
fi
exit "$status"
