#!/usr/bin/python3
"""Allocations with a nearly full relayed range: how many Allocates get 508
while ports of the range are still free (80, 90 and 100 of its 101 ports held
by other sockets), and what one EVEN-PORT Allocate costs the relay when no
even port is free (the sockets it opens, counted with strace, and its CPU
time). Runs the given program in a network namespace of its own; every load
is bounded in count. Usage: bench/port_range.py [RELAY]; on a shared machine
wrap it in the machine's benchmark lock (`flock LOCKFILE`)."""

import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support",
                                "python"))
from zjo_testkit import checks, layout, netns  # noqa: E402
from zjo_testkit import wire as w  # noqa: E402
from zjo_testkit.checks import figure  # noqa: E402
from zjo_testkit.client import TurnClient  # noqa: E402
from zjo_testkit.relay import Relay, default_relay  # noqa: E402

FIRST, LAST = 40000, 40100  # below the namespace's own ports
UDP = [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]
EVEN = UDP + [(w.EVEN_PORT, b"\x80")]


def hold(ports):
    """Sockets holding these UDP ports of 0.0.0.0."""
    socks = []
    for p in ports:
        x = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        x.bind(("0.0.0.0", p))
        socks.append(x)
    return socks


def refused_allocates(relay_bin, taken, n):
    """508 answers among n Allocates, each freed again, with `taken` ports held."""
    held = hold(range(FIRST, FIRST + taken))
    fails = 0
    with Relay(relay_bin, min_port=FIRST, max_port=LAST) as relay:
        for _ in range(n):
            c = TurnClient("udp")
            m = c.request(w.ALLOCATE, UDP)
            if m.cls == w.SUCCESS:
                c.refresh(0)
            elif m.error_code() == 508:
                fails += 1
            c.close()
        relay.stop_cleanly()
    for x in held:
        x.close()
    return fails


def even_port_sockets(relay_bin, n):
    """Sockets the relay opens for n EVEN-PORT Allocates with every even port held."""
    held = hold([p for p in range(FIRST, LAST + 1) if p % 2 == 0])
    trace = os.path.join(tempfile.gettempdir(), "port_range.strace.%d" % os.getpid())
    with Relay(relay_bin, min_port=FIRST, max_port=LAST) as relay:
        tids = os.listdir("/proc/%d/task" % relay.proc.pid)
        st = subprocess.Popen(["strace", "-qq", "-e", "trace=socket", "-o", trace] +
                              [a for t in tids for a in ("-p", t)], stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        codes = set()
        for _ in range(n):
            c = TurnClient("udp")
            m = c.request(w.ALLOCATE, EVEN)
            codes.add(m.error_code() if m.cls == w.ERROR else 0)
            c.close()
        time.sleep(0.2)
        st.send_signal(2)
        st.wait()
        with open(trace) as f:
            sockets = f.read().count("socket(")
        os.unlink(trace)
        relay.stop_cleanly()
    for x in held:
        x.close()
    return sorted(codes), sockets / n


def even_port_cpu(relay_bin, n):
    """The relay's CPU seconds per EVEN-PORT Allocate with every even port held."""
    held = hold([p for p in range(FIRST, LAST + 1) if p % 2 == 0])
    with Relay(relay_bin, min_port=FIRST, max_port=LAST) as relay:
        clients = [TurnClient("udp") for _ in range(n)]
        for c in clients:
            # The challenge and a first allocation outside the count.
            c.request(w.ALLOCATE, UDP)
            c.refresh(0)
        before = relay.cpu_s()
        for c in clients:
            c.request(w.ALLOCATE, EVEN)
        used = relay.cpu_s() - before
        relay.stop_cleanly()
        for c in clients:
            c.close()
    for x in held:
        x.close()
    return used / n


def run():
    netns.enter(layout.ADDRS, tcp_tw_reuse=True)
    subprocess.run(["sysctl", "-qw", "net.ipv4.ip_local_port_range=52000 65000"], check=True)
    relay_bin = sys.argv[1] if len(sys.argv) > 1 else default_relay()
    # Hundreds of Allocates from one address: the budget of unauthenticated
    # answers per address would hold back their challenges.
    os.environ["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    for taken in (80, 90, 100):
        n = 300
        f = refused_allocates(relay_bin, taken, n)
        figure("%d of 101 ports taken: 508 answers of %d Allocates" % (taken, n), "%d (%.1f%%)" % (f, 100.0 * f / n))
    codes, sockets = even_port_sockets(relay_bin, 20)
    figure("EVEN-PORT with no even port free: answers", codes)
    figure("EVEN-PORT with no even port free: sockets opened per request", sockets)
    cpu_ms = 1000 * even_port_cpu(relay_bin, 200)
    figure("EVEN-PORT with no even port free: relay CPU per request (ms)", "%.2f" % cpu_ms)


if __name__ == "__main__":
    checks.run(run, say_pass=True)
