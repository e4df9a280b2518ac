#!/usr/bin/env bash
# Runs a command inside a network namespace of its own: loopback up, and the
# addresses 198.18.0.1 to 198.18.0.3 on it for the relay and its peers.
# Nothing sent in there can leave the machine. Exit status 77 (a skip for
# CTest) when this system does not let us make a namespace.
set -euo pipefail

if [ "${ZJO_E2E_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace here (needs root and unshare)" >&2
    exit 77
  fi
  exec unshare -n env ZJO_E2E_IN_NETNS=1 "$0" "$@"
fi

ip link set lo up
# Ports handed out for port 0 stay above every relayed range the tests use.
echo "52000 65000" > /proc/sys/net/ipv4/ip_local_port_range
for n in 1 2 3; do
  ip addr add "198.18.0.$n/32" dev lo
done
exec "$@" </dev/null
