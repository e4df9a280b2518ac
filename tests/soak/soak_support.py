"""Shared pieces of the soak and abuse tests: a network namespace of the
test's own with the addresses of the kit's layout, and, from the kit, the
relay process with its descriptor, memory and CPU figures, a TURN client
over UDP or TCP, and echo peers. Everything is sent to addresses inside the
namespace only."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit import checks, netns  # noqa: E402
from zjo_testkit.checks import Failure, check, figure  # noqa: E402,F401
from zjo_testkit.client import EchoPeer, Listener, Timeout, TurnClient, wait_readable  # noqa: E402,F401
from zjo_testkit.layout import (ADDRS as BASE_ADDRS, ATTACKER_IP, CLIENT_IP, PEER_IP, PORT, REALM,  # noqa: E402,F401
                                RELAY_IP, SECRET)
from zjo_testkit.proc import tcp_listening  # noqa: E402,F401
from zjo_testkit.relay import Relay, default_relay, scrape_metrics  # noqa: E402,F401


def enter_namespace(extra_addrs=(), setup=()):
    """Re-runs this script inside a new network namespace with loopback up and
    the test addresses on it; status 77 (a skip) when none can be made."""
    # Clients that close first leave TIME_WAIT behind; connect() may reuse
    # those ports (see TurnClient), so a fast run does not use the range up.
    netns.enter([*BASE_ADDRS, *extra_addrs], setup, tcp_tw_reuse=True)


def main(body):
    """Runs body() and turns a failed check into status 1 with its message."""
    checks.run(body, say_pass=True)
