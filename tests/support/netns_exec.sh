#!/usr/bin/env bash
# Runs a test program in a network namespace of its own: loopback up and the
# addresses 198.18.0.1 to 198.18.0.3 on it, so that fixed ports are free and
# peers can live on addresses the relay does not refuse. Nothing sent in there
# leaves the machine. Without namespaces the program runs as it is, and its
# tests that need those addresses skip themselves.
set -euo pipefail

if [ "${ZJO_TEST_IN_NETNS:-}" != 1 ]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env ZJO_TEST_IN_NETNS=1 "$0" "$@"
  fi
  exec "$@"
fi

ip link set lo up
# Ports handed out for port 0 stay above every relayed range the tests use.
echo "52000 65000" > /proc/sys/net/ipv4/ip_local_port_range
for n in 1 2 3; do
  ip addr add "198.18.0.$n/32" dev lo
done
exec "$@"
