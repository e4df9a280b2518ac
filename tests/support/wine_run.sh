#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest: wine_run.sh WINE EXE ARGS...
# Its output is passed on unchanged. When the program fails, a line after its
# output gives the exit status and how long it ran, so that a failure with
# nothing else to read still says what happened. The test programs write
# unbuffered, and their first line as soon as main starts; one that fails
# having written nothing at all, within a second, never reached main: that
# is Wine's own start-up failing, and it is run once more, saying so.
set -uo pipefail
wine=$1
shift
exe=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

run() {
    local start=$EPOCHREALTIME end
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    end=$EPOCHREALTIME
    ms=$(( (10#${end/./} - 10#${start/./}) / 1000 ))
    cat "$out"
    cat "$err" >&2
}

describe() {
    local what=$status
    if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
        what="$status (signal $((status - 128)))"
    fi
    echo "wine-run: $(basename -- "$exe") ended with status $what after $ms ms"
}

run "$@"
if [ "$status" -ne 0 ]; then
    describe
    if [ ! -s "$out" ] && [ ! -s "$err" ] && [ "$ms" -lt 1000 ]; then
        echo "wine-run: it wrote nothing, so it never reached main: Wine did not start it; running it once more"
        run "$@"
        [ "$status" -ne 0 ] && describe
    fi
fi
exit "$status"
