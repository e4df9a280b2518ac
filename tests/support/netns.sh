#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback up, the
# addresses 198.18.0.1 to 198.18.0.N on it (fixed ports are free there and
# peers live on addresses the relay does not refuse), and the ports handed
# out for port 0 kept above every relayed range the tests use. Nothing sent
# in there leaves the machine.
#
# Usage: tests/support/netns.sh [--addrs N] [--flag VAR] [--stdin-null]
#            [--skip-if-unavailable | --run-anyway] -- COMMAND [ARGS...]
#   --addrs N               how many 198.18.0.x addresses (default 3)
#   --flag VAR              set VAR=1 inside the namespace, VAR=0 when the
#                           command runs without one (default ZJO_TEST_IN_NETNS,
#                           which the C++ and Python tests read)
#   --stdin-null            the command reads /dev/null
#   --skip-if-unavailable   exit 77 (a skip for CTest) when no namespace can
#                           be made
#   --run-anyway            run the command as it is when none can be made
#                           (its tests that need the addresses skip themselves)
# Without either of the last two, no namespace is an error (status 1). Under
# CI (CI=true) and in `make test` (ZJO_REQUIRE_NETNS=1) it is an error with
# either of them too: a run whose network tests did not run is not a pass.
set -euo pipefail

addrs=3
flag=ZJO_TEST_IN_NETNS
stdin_null=0
unavailable=fail
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --addrs) addrs=$2; shift 2 ;;
    --flag) flag=$2; shift 2 ;;
    --stdin-null) stdin_null=1; shift ;;
    --skip-if-unavailable) unavailable=skip; shift ;;
    --run-anyway) unavailable=run; shift ;;
    --inside) inside=1; shift ;;  # internal: the re-run under unshare
    --) shift; break ;;
    *) echo "netns.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "netns.sh: no command given" >&2; exit 2; }
opts=(--addrs "$addrs" --flag "$flag")
[ "$stdin_null" = 1 ] && opts+=(--stdin-null)

if [ "$inside" != 1 ]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$(readlink -f "$0")" --inside "${opts[@]}" -- "$@"
  fi
  # Listing a test program's tests (CMake does it at build time) sends nothing.
  case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
  if [ "${CI:-}" = true ] || [ "${ZJO_REQUIRE_NETNS:-}" = 1 ]; then
    echo "netns.sh: FAIL: cannot create a network namespace here (needs root and unshare)," \
      "and under CI=true or make test the tests that need one fail rather than skip" >&2
    exit 1
  fi
  case "$unavailable" in
    skip)
      echo "SKIP: cannot create a network namespace here (needs root and unshare)" >&2
      exit 77 ;;
    run)
      export "$flag=0"
      if [ "$stdin_null" = 1 ]; then exec "$@" </dev/null; fi
      exec "$@" ;;
    *)
      echo "netns.sh: cannot create a network namespace here (needs root and unshare)" >&2
      exit 1 ;;
  esac
fi

ip link set lo up
# Ports handed out for port 0 stay above every relayed range the tests use.
echo "52000 65000" > /proc/sys/net/ipv4/ip_local_port_range
for n in $(seq 1 "$addrs"); do
  ip addr add "198.18.0.$n/32" dev lo
done
export "$flag=1"
if [ "$stdin_null" = 1 ]; then exec "$@" </dev/null; fi
exec "$@"
