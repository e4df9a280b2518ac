"""Shared pieces of the end-to-end tests: the relay under test inside the
test's own network namespace, time-limited credentials, small checks.

The relay is either our program (a path) or, as a yardstick for the
harness itself, Debian's coturn server ("coturn")."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit import netns, wire  # noqa: E402
from zjo_testkit.checks import Failure, check, fail  # noqa: E402,F401
from zjo_testkit.checks import run as run_test  # noqa: E402,F401
from zjo_testkit.proc import tcp_listening, udp_bound  # noqa: E402,F401
from zjo_testkit.relay import RelayProcess, coturn_argv  # noqa: E402

RELAY_IP = "198.18.0.1"  # the relay's advertised address; clients reach it here
PEER_IP = "198.18.0.2"  # echo peers
OTHER_IP = "198.18.0.3"  # a host that never gets a permission
SECRET = "e2e shared secret"
REALM = "zjorvane"


def environment(extra):
    """This process's environment without its ZJO_RELAY_ settings, with extra's."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZJO_RELAY_")}
    env.update(extra)
    return env


def require_namespace():
    # Everything here sends to 198.18.0.x; only the namespace makes that safe.
    if not netns.inside():
        fail("run this through tests/support/netns.sh")


def credentials(secret=SECRET, valid_for=600, user="e2e"):
    """Username carrying its expiry, password = base64(HMAC-SHA1(secret, username))."""
    username = wire.username(int(time.time()) + valid_for, user)
    return username, wire.password(secret, username)


def run_uclient(argv, relay):
    """Runs coturn's turnutils_uclient (bounded to 30 s) and returns its
    output with the last "sent, received" totals it printed, or None."""
    try:
        run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        fail("turnutils_uclient did not finish in 30 s:\n" + relay.stderr())
    out = (run.stdout + run.stderr).decode(errors="replace")
    totals = re.findall(r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)", out)
    return run.returncode, out, (tuple(int(x) for x in totals[-1]) if totals else None)


def wait_until(what, condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    fail("timed out waiting for " + what)


class Relay(RelayProcess):
    """The server under test, listening on port of every address in the namespace."""

    def __init__(self, relay, port=3478, min_port=49160, max_port=49260, extra=()):
        self.kind = "coturn" if relay == "coturn" else "ours"
        self.port = port
        self.scratch = tempfile.TemporaryDirectory()
        if self.kind == "coturn":
            # Its pid file goes to the scratch folder, not /var/run.
            argv = coturn_argv(SECRET, REALM, RELAY_IP, port, min_port, max_port,
                               "--pidfile=" + os.path.join(self.scratch.name, "turnserver.pid"), "--log-file=stdout",
                               *extra)
        else:
            argv = [relay, "-secret", SECRET, "-public-ip", RELAY_IP, "-port=%d" % port,
                    "-min-port=%d" % min_port, "-max-port=%d" % max_port, *extra]
        super().__init__(argv, lambda: udp_bound(port) and tcp_listening(RELAY_IP, port))

    def __exit__(self, *exc):
        super().__exit__(*exc)
        self.scratch.cleanup()

    def stop(self):
        """Interrupts the relay; returns its exit status."""
        if self.kind == "coturn":
            # The yardstick's own way of stopping is not under test, and it can be slow.
            self.proc.kill()
            return self.proc.wait()
        return super().stop()
