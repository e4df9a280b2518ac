#!/usr/bin/env bash
# The long soak and abuse runs, each in a network namespace of its own,
# against the relay of the native build (build) and then against the relay
# built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan),
# whose exit status carries LeakSanitizer's verdict. Every test prints its
# figures as "FIGURE name = value" lines; the log of each run is kept in
# build/soak-logs/.
# Usage: scripts/soak.sh [churn seconds, default 180]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
case $seconds in '' | *[!0-9]*) echo "usage: scripts/soak.sh [churn seconds]" >&2; exit 2 ;; esac
jobs=$(nproc)
py=/usr/bin/python3
logs=build/soak-logs

cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target zjorvane-relay
# The same build as scripts/test-sanitizers.sh's.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target zjorvane-relay
mkdir -p "$logs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
run() {  # name, then the test and its arguments
    local name=$1
    shift
    echo "== $name"
    if "$py" "$@" >"$logs/$name.log" 2>&1; then
        grep -E '^(FIGURE|PASS)' "$logs/$name.log" || true
    else
        status=1
        tail -n 40 "$logs/$name.log"
        echo "FAILED: $name (log: $logs/$name.log)"
    fi
}

relay=build/zjorvane-relay
run churn tests/soak/churn_test.py --relay "$relay" --seconds "$seconds" --udp 8 --tcp 4 --min-cycles 10000
run storm tests/soak/storm_test.py --relay "$relay" --seconds 60 --rate 40000 --senders 4 --client-rate 500
# Beyond what the relay can take: the kernel drops datagrams at the listening
# sockets, storm and UDP clients' alike; answers stay right, TCP clients lose
# nothing, and every client's data keeps flowing. The figures say how much.
run storm-overload tests/soak/storm_test.py --relay "$relay" --seconds 20 --rate 150000 --senders 8 \
    --client-rate 500 --min-answered 0 --max-lost 1
# Garbage alone at the same rate: each datagram writes a diagnostic line.
run storm-garbage tests/soak/storm_test.py --relay "$relay" --seconds 10 --rate 150000 --senders 8 --only garbage \
    --client-rate 500 --min-answered 0 --max-lost 1
# Binding requests alone at the same rate: answered, but written to no log.
run storm-binding tests/soak/storm_test.py --relay "$relay" --seconds 10 --rate 150000 --senders 8 --only Binding \
    --client-rate 500 --min-answered 0 --max-lost 1
run tcp-abuse tests/soak/tcp_abuse_test.py --relay "$relay"
# The relay's own TCP limits (idle 30 s, stall 15 s) and more non-readers than
# an 8 MiB cap on queued bytes holds at 64 KiB each.
run tcp-abuse-long tests/soak/tcp_abuse_test.py --relay "$relay" --idle-ms 30000 --stall-ms 15000 \
    --non-readers 400 --queue-total $((8 << 20))
run peer-policy tests/soak/peer_policy_test.py --relay "$relay"
run credentials tests/soak/credentials_test.py --relay "$relay"
# Standard error into a pipe nobody reads, under ten times the short run's lines.
run stderr tests/soak/stderr_test.py --relay "$relay" --rounds 3000 --echoes 1000 --markers 5000
# One credential with as many full allocations as the default range has ports.
run quota tests/soak/quota_test.py --relay "$relay" --udp 81 --tcp 20
# Five times the short run's flood of each kind, at four times its rate.
run reflection tests/soak/reflection_test.py --relay "$relay" --count 30000 --rate 20000
run forged-source tests/soak/forged_source_test.py --relay "$relay"

relay=build-asan/zjorvane-relay
run asan.churn tests/soak/churn_test.py --relay "$relay" --seconds 60 --sanitized --min-cycles 1000
run asan.storm tests/soak/storm_test.py --relay "$relay" --seconds 20 --rate 5000 --client-rate 200
run asan.tcp-abuse tests/soak/tcp_abuse_test.py --relay "$relay" --sanitized
run asan.peer-policy tests/soak/peer_policy_test.py --relay "$relay"
run asan.credentials tests/soak/credentials_test.py --relay "$relay"
run asan.stderr tests/soak/stderr_test.py --relay "$relay"
run asan.quota tests/soak/quota_test.py --relay "$relay" --sanitized
run asan.reflection tests/soak/reflection_test.py --relay "$relay"
run asan.forged-source tests/soak/forged_source_test.py --relay "$relay"
exit $status
