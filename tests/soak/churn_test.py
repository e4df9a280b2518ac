#!/usr/bin/env python3
"""Allocation churn: for a bounded time, UDP and TCP clients allocate,
refresh, get permissions and channels, move data and end their allocations
in every way there is (Refresh 0, connection closed, lifetime run out).
Afterwards the relay's descriptors and memory are back near where they
started, every relayed port is free again, and no cycle failed."""

import argparse
import os
import threading
import time

import soak_support as s
from zjo_testkit import wire as w

MIN_PORT, MAX_PORT = 40000, 40999
MAX_EXPIRING = 48  # clients per UDP worker left to their lifetime at once
# Each worker has a username of its own (fixed, whatever the time) and holds at most MAX_EXPIRING + 1
# allocations at once; a quota a little above that ends the run with 486s if
# any way of ending an allocation failed to give its place back.
QUOTA = 64


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def fail(self, what):
        with self.lock:
            self.failures.append(what)


def data_round(c, peer, stats, n):
    """A permission and a channel towards the echo peer, data both ways."""
    ip = w.ip4(peer.addr[0])
    m = c.permission(ip)
    if m.cls != w.SUCCESS:
        return stats.fail("permission: %s" % m.error_code())
    c.indication(ip, peer.addr[1], b"ind %d" % n)
    kind, _, data = c.recv_data()
    if kind != "indication" or data != b"ind %d" % n:
        return stats.fail("indication echo: %r" % (data,))
    m = c.bind(0x4000 + n % 0x3FFF, ip, peer.addr[1])
    if m.cls != w.SUCCESS:
        return stats.fail("channel bind: %s" % m.error_code())
    c.channel(0x4000 + n % 0x3FFF, b"chan %d" % n)
    kind, _, data = c.recv_data()
    if kind != "channel" or data != b"chan %d" % n:
        return stats.fail("channel echo: %r" % (data,))
    stats.add("data rounds")


def udp_worker(stop, peer, stats, wid):
    n = 0
    c = None
    # Clients whose allocation runs out on its own keep their port until it
    # has, so that no new client gets that 5-tuple while it is still taken.
    # At most MAX_EXPIRING of them wait at once, whatever the machine's speed:
    # a full list waits for its oldest.
    expiring = []
    while not stop.is_set():
        while expiring and (expiring[0][0] < time.monotonic() or len(expiring) >= MAX_EXPIRING):
            time.sleep(max(0.0, expiring[0][0] - time.monotonic()))
            expiring.pop(0)[1].close()
        if c is None or n % 16 == 0:
            if c is not None:
                c.close()
            c = s.TurnClient("udp")
            c.user = w.username(1900000000, "churn-udp-%d" % wid)
        n += 1
        try:
            if n % 10 == 0:
                # Left to its lifetime: the relay's timer must end it.
                c.allocate(lifetime=2)
                stats.add("udp expired by lifetime")
                expiring.append((time.monotonic() + 4, c))
                c = None
                continue
            c.allocate()
            if c.refresh(600).cls != w.SUCCESS:
                stats.fail("udp refresh")
            if n % 4 == 0:
                data_round(c, peer, stats, n)
            m = c.refresh(0)
            if m.cls != w.SUCCESS:
                stats.fail("udp delete: %s" % m.error_code())
            stats.add("udp cycles")
        except (s.Timeout, s.Failure, OSError) as e:
            stats.fail("udp worker %d cycle %d: %r" % (wid, n, e))
            if c is not None:
                c.close()
            c = None
    if c is not None:
        c.close()
    time.sleep(4)
    for _, e in expiring:
        e.close()


def tcp_worker(stop, peer, stats, wid):
    n = 0
    while not stop.is_set():
        n += 1
        c = None
        try:
            c = s.TurnClient("tcp")
            c.user = w.username(1900000000, "churn-tcp-%d" % wid)
            c.allocate()
            if c.refresh(600).cls != w.SUCCESS:
                stats.fail("tcp refresh")
            if n % 4 == 0:
                data_round(c, peer, stats, n)
            if n % 3 == 0:
                # Connection closed with the allocation still there.
                stats.add("tcp closed with allocation")
            else:
                m = c.refresh(0)
                if m.cls != w.SUCCESS:
                    stats.fail("tcp delete: %s" % m.error_code())
            stats.add("tcp cycles")
        except (s.Timeout, s.Failure, OSError, ConnectionError) as e:
            stats.fail("tcp worker %d cycle %d: %r" % (wid, n, e))
        finally:
            if c is not None:
                c.close()


def run(args):
    s.enter_namespace()
    os.environ["ZJO_RELAY_ALLOCATION_QUOTA"] = str(QUOTA)
    # Thousands of clients from one address: beyond the budget of
    # unauthenticated answers an address has, which is not what churn is about.
    os.environ["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    peer = s.EchoPeer()
    with s.Relay(args.relay, MIN_PORT, MAX_PORT) as relay:
        # Baseline after one allocation of each kind has warmed the relay up.
        for t in ("udp", "tcp"):
            c = s.TurnClient(t)
            c.allocate()
            data_round(c, peer, Stats(), 1)
            c.refresh(0)
            c.close()
        time.sleep(0.5)
        base_fds, base_rss = relay.fds(), relay.rss_kb()
        s.figure("baseline descriptors", base_fds)
        s.figure("baseline RSS kB", base_rss)

        stats = Stats()
        stop = threading.Event()
        threads = [threading.Thread(target=udp_worker, args=(stop, peer, stats, i)) for i in range(args.udp)]
        threads += [threading.Thread(target=tcp_worker, args=(stop, peer, stats, i)) for i in range(args.tcp)]
        cpu0, t0 = relay.cpu_s(), time.monotonic()
        for t in threads:
            t.start()
        peak_fds, peak_rss = base_fds, base_rss
        while time.monotonic() - t0 < args.seconds:
            time.sleep(0.5)
            s.check(relay.alive(), "relay died during the churn:\n" + relay.stderr()[-2000:])
            peak_fds, peak_rss = max(peak_fds, relay.fds()), max(peak_rss, relay.rss_kb())
        stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - t0
        cpu = relay.cpu_s() - cpu0

        # Allocations left to their 2-second lifetime end by then.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (relay.fds() > base_fds):
            time.sleep(0.2)
        time.sleep(3)
        end_fds, end_rss = relay.fds(), relay.rss_kb()
        held = relay.bound_relayed_ports()

        total = stats.counts.get("udp cycles", 0) + stats.counts.get("tcp cycles", 0) + \
            stats.counts.get("udp expired by lifetime", 0)
        for k in sorted(stats.counts):
            s.figure(k, stats.counts[k])
        s.figure("cycles total", total)
        s.figure("seconds", "%.1f" % elapsed)
        s.figure("cycles per second", "%.0f" % (total / elapsed))
        s.figure("relay CPU seconds", "%.1f" % cpu)
        s.figure("peak descriptors", peak_fds)
        s.figure("peak RSS kB", peak_rss)
        s.figure("end descriptors", end_fds)
        s.figure("end RSS kB", end_rss)
        s.figure("RSS growth kB", end_rss - base_rss)
        s.figure("relayed ports still held", len(held))
        s.figure("failed cycles", len(stats.failures))
        s.figure("relay stderr lines", relay.stderr_lines())
        for f in stats.failures[:10]:
            print("  failure: %s" % f)

        s.check(not stats.failures, "%d cycles failed, first: %s" % (len(stats.failures), stats.failures[:3]))
        s.check(total >= args.min_cycles, "only %d cycles" % total)
        s.check(end_fds == base_fds, "descriptors %d after the churn, %d before" % (end_fds, base_fds))
        # Freed memory may stay with the allocator; a leak per cycle would show as megabytes.
        if not args.sanitized:
            s.check(end_rss - base_rss < max(16 * 1024, base_rss // 2),
                    "RSS grew from %d kB to %d kB" % (base_rss, end_rss))
        s.check(not held, "relayed ports still bound: %s" % held[:10])
        # Under AddressSanitizer freed memory sits in quarantine, so RSS says
        # nothing; LeakSanitizer's verdict at exit is the exit status instead.
        status = relay.stop()
        s.figure("relay exit status", status)
        s.check(status == 0, "relay did not end cleanly on SIGINT (a sanitizer report?):\n" + relay.stderr()[-3000:])
    peer.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--udp", type=int, default=6)
    p.add_argument("--tcp", type=int, default=4)
    p.add_argument("--min-cycles", type=int, default=1000)
    p.add_argument("--sanitized", action="store_true",
                   help="the relay is built with AddressSanitizer: judge leaks by its exit, not by RSS")
    a = p.parse_args()
    s.main(lambda: run(a))
