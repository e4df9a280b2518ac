#!/usr/bin/env python3
"""The Windows program under Wine with several event loops and many
allocations at once: clients in several threads allocate over UDP, half
with channels and half with Send indications, and move numbered messages
both ways through echo peers. Every message must reach its peer and come
back unchanged, and Ctrl+C must end the relay with status 0 and no error
line. Run inside a network namespace by tests/platform/win32/stress_test.sh."""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from zjo_testkit import checks  # noqa: E402
from zjo_testkit import wire as w  # noqa: E402
from zjo_testkit.checks import Failure, check, figure  # noqa: E402
from zjo_testkit.client import EchoPeer, Timeout, TurnClient  # noqa: E402
from zjo_testkit.layout import PORT, RELAY_IP, SECRET  # noqa: E402
from zjo_testkit.proc import tcp_listening  # noqa: E402
from zjo_testkit.relay import RelayProcess  # noqa: E402

MIN_PORT, MAX_PORT = 40000, 40999


class Worker(threading.Thread):
    """A few clients, served one after another, each with `window` messages in flight."""

    def __init__(self, index, clients, peers, args, failures):
        super().__init__(daemon=True)
        self.index, self.count, self.peers, self.args, self.failures = index, clients, peers, args, failures
        self.sent = self.back = 0
        self.stage = "start"

    def fail(self, what):
        self.failures.append("worker %d: %s" % (self.index, what))

    def run(self):
        try:
            self.body()
        except (Failure, Timeout, OSError) as e:
            self.fail("%s %s during %s" % (type(e).__name__, e, self.stage))

    def body(self):
        clients = []
        for i in range(self.count):
            c = TurnClient("udp", timeout=self.args.timeout)
            # A computer each, with a username of its own: one username has a quota of allocations.
            c.user = w.username(1900000000, "stress-%d-%d" % (self.index, i))
            peer = self.peers[(self.index + i) % len(self.peers)]
            self.stage = "allocation of client %d" % i
            c.allocate()
            ip = w.ip4(peer.addr[0])
            self.stage = "permission of client %d" % i
            check(c.permission(ip).cls == w.SUCCESS, "permission refused")
            channel = (i % 2 == 0)
            if channel:
                self.stage = "channel bind of client %d" % i
                check(c.bind(0x4000 + i, ip, peer.addr[1]).cls == w.SUCCESS, "channel bind refused")
            clients.append((c, peer, channel, 0x4000 + i))
        self.stage = "data"
        for first in range(0, self.args.messages, self.args.window):
            for n, (c, peer, channel, number) in enumerate(clients):
                seqs = range(first, min(first + self.args.window, self.args.messages))
                want = {}
                for seq in seqs:
                    data = b"%d/%d/%d|" % (self.index, n, seq) + os.urandom(self.args.size)
                    want[data] = seq
                    if channel:
                        c.channel(number, data)
                    else:
                        c.indication(w.ip4(peer.addr[0]), peer.addr[1], data)
                    self.sent += 1
                while want:
                    try:
                        kind, _, data = c.recv_data()
                    except Timeout:
                        self.fail("client %d: %d of messages %d.. never came back" % (n, len(want), first))
                        return
                    if data not in want:
                        self.fail("client %d: unexpected data %r" % (n, data[:20]))
                        return
                    if kind != ("channel" if channel else "indication"):
                        self.fail("client %d: came back as %s" % (n, kind))
                        return
                    del want[data]
                    self.back += 1
        for c, _, _, _ in clients:
            c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--loops", type=int, default=4)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--clients", type=int, default=8, help="clients per worker")
    ap.add_argument("--messages", type=int, default=100, help="messages per client")
    ap.add_argument("--window", type=int, default=4)
    ap.add_argument("--size", type=int, default=200)
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args()

    relay = RelayProcess([args.wine, args.relay, "-secret", SECRET, "-public-ip", RELAY_IP,
                          "-min-port=%d" % MIN_PORT, "-max-port=%d" % MAX_PORT],
                         lambda: tcp_listening(RELAY_IP, PORT), stdout=subprocess.DEVNULL,
                         env=dict(os.environ, ZJO_RELAY_TURN_THREADS=str(args.loops)), seconds=60)

    def body():
        with relay:
            # A loop and a reader of the shared socket per loop, at least. The
            # port may accept before every loop has started, and Wine starts
            # threads slowly: wait for them (bounded) rather than count once.
            deadline = time.monotonic() + 30
            while relay_threads(relay) < 2 * args.loops and time.monotonic() < deadline:
                time.sleep(0.05)
            threads = relay_threads(relay)
            figure("relay threads", threads)
            check(threads >= 2 * args.loops, "only %d threads for %d loops" % (threads, args.loops))
            traffic(args, relay)
            status = relay.stop(signal.SIGINT, 30)  # Ctrl+C under Wine
            check(status == 0, "relay ended with status %s:\n%s" % (status, relay.stderr()[-3000:]))
            check("ERROR" not in relay.stderr(), "error lines:\n%s" % relay.stderr()[-3000:])

    checks.run(body, say_pass=True)


def relay_threads(relay):
    return len(os.listdir("/proc/%d/task" % relay.pid))


def traffic(args, relay):
    """Every worker's clients through echo peers; every message must come back."""
    peers = [EchoPeer() for _ in range(4)]
    failures = []
    workers = [Worker(i, args.clients, peers, args, failures) for i in range(args.workers)]
    started = time.monotonic()
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=300)
        check(not t.is_alive(), "a client thread still running after 300 s")
    took = time.monotonic() - started
    sent = sum(t.sent for t in workers)
    back = sum(t.back for t in workers)
    echoed = sum(p.received for p in peers)
    for p in peers:
        p.close()
    figure("allocations", args.workers * args.clients)
    figure("messages sent / reached a peer / came back", "%d / %d / %d" % (sent, echoed, back))
    figure("seconds", "%.1f" % took)
    check(not failures, "; ".join(failures[:5]) + "\nrelay's output:\n" + relay.stderr()[-3000:])
    want = args.workers * args.clients * args.messages
    check(sent == want and back == want and echoed == want,
          "sent %d, peers got %d, came back %d of %d" % (sent, echoed, back, want))


if __name__ == "__main__":
    main()
