#!/usr/bin/env python3
"""A stranger's TCP connections: one stream beside a UDP client of the same
event loop (ZJO_RELAY_TURN_THREADS=1), the kernel memory of connections that
never authenticate, and idle connections on the metrics listener.

1. Floods: a connection without credentials streams frames the relay takes
   without answering (4-byte ChannelData for no allocation, 20-byte STUN
   success responses, 44-byte Send indications), as fast as the relay reads
   them, from a process of its own; then a holder of credentials does the
   same after its Allocate (ChannelData for no channel), with the large
   buffers of an allocated connection. Meanwhile a UDP client sends numbered
   ChannelData through its allocation to an echo peer, one at a time: every
   echo must come back (each within the client's own timeout) while the
   relay counts the stranger's frames as dropped. The round trips, idle and
   under each flood, are printed; how long they take depends on the machine.
2. Non-authenticated connections that send requests and never read: the
   relay side's kernel buffers are the small ones (an exact rule, read from
   ss), and the kernel memory they hold is printed.
3. Scrapes: a stranger opens every connection the metrics listener holds
   and sends nothing, reopening one now and then; every scrape is served."""

import argparse
import multiprocessing
import os
import re
import resource
import socket
import statistics
import struct
import subprocess
import time
import urllib.request

import soak_support as s
from zjo_testkit import wire as w

METRICS = "%s:9641" % s.RELAY_IP
SMALL_BUFFER = 8 * 1024  # the relay's buffers of a connection without an allocation; the kernel reports twice that


def frames(kind):
    """64 KiB or so of one kind of frame the relay takes without answering."""
    if kind in ("channeldata", "allocated"):
        one = struct.pack("!HH", 0x4000, 0)
    elif kind == "success":
        one = w.build(w.BINDING, w.SUCCESS, [])
    else:
        tid = os.urandom(12)
        one = w.build(w.SEND, w.INDICATION, [(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4(s.PEER_IP), 7000, tid)),
                                            (w.DATA_ATTR, b"12345678")], tid=tid)
    return one * (65536 // len(one)), len(one)


def flood(kind, seconds, sent):
    """Streams frames of `kind` for `seconds`; the bytes it got in go to `sent`."""
    burst, _ = frames("channeldata" if kind == "allocated" else kind)
    if kind == "allocated":
        # A holder of credentials: its connection has the large buffers.
        c = s.TurnClient("tcp", local_ip=s.ATTACKER_IP, user="stranger")
        c.allocate()
        so = c.sock
    else:
        so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        so.bind((s.ATTACKER_IP, 0))
        so.connect((s.RELAY_IP, s.PORT))
    so.settimeout(1)
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        try:
            n += so.send(burst)
        except socket.timeout:
            pass
        except OSError:
            break
    sent.value = n
    so.close()


def dropped():
    """The relay's drops by reason, from its metrics."""
    text = urllib.request.urlopen("http://%s/metrics" % METRICS, timeout=5).read().decode()
    out = {}
    for m in re.finditer(r'^zjo_relay_datagrams_dropped_total\{reason="(\w+)"\} (\d+)', text, re.M):
        out[m.group(1)] = int(m.group(2))
    return out


class Pinger:
    """A UDP client whose numbered ChannelData an echo peer sends back."""

    def __init__(self):
        self.peer = s.EchoPeer()
        self.c = s.TurnClient("udp")
        self.c.allocate()
        ok = self.c.bind(0x4000, w.ip4(self.peer.addr[0]), self.peer.addr[1]).cls == w.SUCCESS
        s.check(ok, "the UDP client's channel bind failed")
        self.seq = 0

    def rounds(self, count):
        """Round trips of `count` echoes in seconds; every one must come back."""
        out = []
        for _ in range(count):
            self.seq += 1
            t0 = time.perf_counter()
            self.c.channel(0x4000, b"ping %d" % self.seq)
            while True:
                try:
                    _, _, data = self.c.recv_data(2.0)
                except s.Timeout:
                    raise s.Failure("echo %d not answered within 2 s" % self.seq)
                if data == b"ping %d" % self.seq:
                    break
            out.append(time.perf_counter() - t0)
        return out

    def close(self):
        self.c.close()
        self.peer.close()


def summary(rtts):
    rtts = sorted(rtts)
    return statistics.median(rtts) * 1000, rtts[int(len(rtts) * 0.99) - 1] * 1000


def floods(args):
    os.environ["ZJO_RELAY_TURN_THREADS"] = "1"
    os.environ["ZJO_RELAY_METRICS"] = METRICS
    # Standard error into a pipe that nobody reads: the lines of the drops
    # fill the relay's queue and are dropped themselves.
    stderr = subprocess.PIPE if args.stopped_stderr else None
    with s.Relay(args.relay, 43000, 43099, stderr=stderr) as relay:
        pinger = Pinger()
        pinger.rounds(50)  # warm
        idle_med, idle_p99 = summary(pinger.rounds(args.pings))
        s.figure("UDP round trip, idle: median / p99 (ms)", "%.3f / %.3f" % (idle_med, idle_p99))
        for kind in ("channeldata", "success", "send", "allocated"):
            before = dropped()
            sent = multiprocessing.Value("q", 0)
            p = multiprocessing.Process(target=flood, args=(kind, args.seconds, sent))
            p.start()
            time.sleep(0.3)  # the stream is going
            rtts = []
            end = time.monotonic() + args.seconds - 0.6
            while time.monotonic() < end:
                rtts += pinger.rounds(50)
            p.join(args.seconds + 10)
            s.check(p.exitcode == 0, "the %s flooder failed" % kind)
            after = dropped()
            took = sum(after.values()) - sum(before.values())
            med, p99 = summary(rtts)
            _, size = frames(kind)
            s.figure("%s flood: frames sent / dropped by the relay" % kind, "%d / %d" % (sent.value // size, took))
            s.figure("%s flood: UDP round trip median / p99 (ms), %d echoes all answered" % (kind, len(rtts)),
                     "%.3f / %.3f" % (med, p99))
            s.check(took > 0, "the relay dropped none of the %s flood" % kind)
            s.check(relay.alive(), "relay died")
        pinger.close()
        relay.stop_cleanly()
    del os.environ["ZJO_RELAY_METRICS"]


def skmem(port):
    """(rmem, rcvbuf, sndbuf, wmem queued, forward alloc) of the relay's side of each connection, from ss."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(int(g) for g in m.groups())
            for m in re.finditer(r"skmem:\(r(\d+),rb(\d+),t\d+,tb(\d+),f(\d+),w(\d+)", out)]


def memory(args):
    n = args.connections
    # Room for all of them beside the relay's reserve of descriptors (an eighth of its limit).
    need = n + n // 4 + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    os.environ["ZJO_RELAY_TURN_THREADS"] = "1"
    prefix = ["prlimit", "--nofile=%d:%d" % (need, need)]
    allocate = w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
    burst = allocate * 2000
    with s.Relay(args.relay, 43000, 43099, prefix=prefix) as relay:
        conns = []
        for _ in range(n):
            so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            so.bind((s.ATTACKER_IP, 0))
            so.settimeout(2)
            so.connect((s.RELAY_IP, s.PORT))
            so.setblocking(False)
            conns.append(so)
        time.sleep(args.settle)
        # Each asks for challenges it never reads, until the relay stops reading it.
        quiet_since = time.monotonic()
        t0 = time.monotonic()
        while time.monotonic() - t0 < 20 and time.monotonic() - quiet_since < 1.5:
            for so in conns:
                try:
                    if so.send(burst) > 0:
                        quiet_since = time.monotonic()
                except (BlockingIOError, OSError):
                    pass
            time.sleep(0.05)
        time.sleep(0.5)
        s.check(relay.alive(), "relay died")
        mem = skmem(s.PORT)
        if os.environ.get("ZJO_SOAK_DEBUG"):
            import collections
            print(collections.Counter((r // 4096 * 4, f // 4096 * 4, q // 4096 * 4) for r, _, _, f, q in mem).most_common(12))
        s.check(len(mem) >= n, "only %d of %d connections seen" % (len(mem), n))
        held = [r + f + q for r, _, _, f, q in mem]
        s.figure("unauthenticated connections that never read", n)
        s.figure("relay side kernel memory, all of them (KiB)", sum(held) // 1024)
        s.figure("relay side kernel memory per connection, average / largest (KiB)",
                 "%.1f / %.1f" % (sum(held) / len(held) / 1024, max(held) / 1024))
        s.figure("relay side buffers (rcvbuf / sndbuf, largest)", "%d / %d" %
                 (max(m[1] for m in mem), max(m[2] for m in mem)))
        s.check(max(m[1] for m in mem) <= 2 * SMALL_BUFFER and max(m[2] for m in mem) <= 2 * SMALL_BUFFER,
                "an unauthenticated connection has buffers larger than %d bytes" % SMALL_BUFFER)
        for so in conns:
            so.close()
        relay.stop_cleanly()


def scrape():
    try:
        return urllib.request.urlopen("http://%s/metrics" % METRICS, timeout=2).status == 200
    except OSError:
        return False


def scrapes(args):
    """A stranger holds every connection of the metrics listener (16) and
    opens a new one every 0.6 s; a scraper asks every 0.2 s."""
    os.environ["ZJO_RELAY_METRICS"] = METRICS
    host, port = METRICS.split(":")
    with s.Relay(args.relay, 43000, 43099) as relay:
        held = []

        def idle():
            so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            so.bind((s.ATTACKER_IP, 0))
            so.settimeout(2)
            so.connect((host, int(port)))
            held.append(so)

        for _ in range(16):
            idle()
        ok = 0
        for i in range(args.scrapes):
            if i % 3 == 0:
                held.pop(0).close()
                idle()
            ok += scrape()
            time.sleep(0.2)
        s.figure("scrapes served beside 16 idle connections, one reopened every 0.6 s", "%d of %d" % (ok, args.scrapes))
        s.check(ok == args.scrapes, "a scrape was not served beside idle connections")
        for so in held:
            so.close()
        relay.stop_cleanly()
    del os.environ["ZJO_RELAY_METRICS"]


def run(args):
    s.enter_namespace()
    if "scrapes" in args.parts:
        scrapes(args)
    if "flood" in args.parts:
        floods(args)
    if "memory" in args.parts:
        memory(args)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--seconds", type=float, default=3, help="length of each flood")
    p.add_argument("--pings", type=int, default=1000, help="echoes of the idle figure")
    p.add_argument("--connections", type=int, default=64, help="unauthenticated connections that never read")
    p.add_argument("--scrapes", type=int, default=40, help="scrapes beside the idle connections")
    p.add_argument("--stopped-stderr", action="store_true", help="the relay's standard error into a pipe nobody reads")
    p.add_argument("--settle", type=float, default=0, help="seconds between the connections and their requests")
    p.add_argument("--parts", default="flood,memory,scrapes")
    p.add_argument("--figures-only", action="store_true",
                   help="report failed checks and go on (figures of a relay without these limits)")
    a = p.parse_args()
    if a.figures_only:
        s.check = lambda cond, message: cond or print("CHECK FAILED: %s" % message, flush=True)
    s.main(lambda: run(a))
