"""Entry into a network namespace of the test's own, the Python twin of
tests/support/netns.sh: loopback up, the test's addresses on it, and the
ports handed out for port 0 kept above every relayed range the tests give
the relay. Nothing sent in there leaves the machine."""

import os
import shutil
import subprocess
import sys

from . import checks

FLAG = "ZJO_TEST_IN_NETNS"
# Above every relayed range of the tests, so a test's own sockets never
# take a relayed port.
EPHEMERAL_PORTS = "52000 65000"


def inside(flag=FLAG):
    return os.environ.get(flag) == "1"


def required():
    """Under CI (CI=true) and in `make test` (ZJO_REQUIRE_NETNS=1) a missing
    namespace fails the test instead of skipping it."""
    return os.environ.get("CI") == "true" or os.environ.get("ZJO_REQUIRE_NETNS") == "1"


def reexec(flag=FLAG):
    """Runs this script again in a new network namespace, with flag set."""
    env = dict(os.environ, **{flag: "1"})
    os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


def setup(addrs, setup=(), tcp_tw_reuse=False, ports=EPHEMERAL_PORTS):
    """Inside the namespace: loopback up with addrs on it (plain addresses
    are /32), the ports for port 0, then the setup commands."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, stdin=subprocess.DEVNULL)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:  # this namespace's own
        f.write(ports)
    if tcp_tw_reuse:
        with open("/proc/sys/net/ipv4/tcp_tw_reuse", "w") as f:
            f.write("1")
    for a in addrs:
        subprocess.run(["ip", "addr", "add", a if "/" in a else a + "/32", "dev", "lo"], check=True,
                       stdin=subprocess.DEVNULL)
    for cmd in setup:
        subprocess.run(cmd, check=True)


def enter(addrs, setup_commands=(), tcp_tw_reuse=False, flag=FLAG):
    """Re-runs this script inside a new network namespace and, once there,
    sets it up (see setup). Status 77 (a skip) when no namespace can be made,
    status 1 when one is required (see required)."""
    if not inside(flag):
        if shutil.which("unshare") is None or subprocess.run(["unshare", "-n", "true"],
                                                              stderr=subprocess.DEVNULL).returncode != 0:
            if required():
                checks.fail_now("cannot create a network namespace here (needs root and unshare), "
                                "and under CI=true or make test a test that needs one fails")
            checks.skip("cannot create a network namespace here (needs root and unshare)")
        reexec(flag)
    setup(addrs, setup_commands, tcp_tw_reuse)
