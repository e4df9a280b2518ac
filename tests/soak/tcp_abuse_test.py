#!/usr/bin/env python3
"""TCP abuse, each part against a relay of its own (two event loops,
ZJO_RELAY_TURN_THREADS=2, as on a two-core machine: each loop holds four
descriptors, so on a large machine a small descriptor limit would be used up
by the loops alone):

1. Bad connections and descriptor exhaustion, with the descriptor limit at 64
   (prlimit): connections that send nothing, half a header, a lying length or
   a frame too large to handle, connections closed or reset mid-frame, then so
   many connections that TCP reaches its share of the descriptors. The relay
   stops accepting before its reserve of descriptors is touched, so a new UDP
   client still allocates, and a UDP client's data keeps flowing; once the
   abusers go, a new TCP client is served again and the descriptors return.
2. Idle connections: with a short idle time (ZJO_RELAY_TCP_IDLE_MS), the
   relay closes connections that never allocate (silent, half a header,
   Binding requests only) and keeps the one that allocated; a stranger who
   takes every TCP slot holds them no longer than that, and a new TCP client
   waiting in the backlog is then served.
3. Clients that never read: connections that send requests without reading
   the answers. The relay stops reading them once their queue is full, holds
   for all of them together no more than its cap (ZJO_RELAY_TCP_QUEUE_TOTAL),
   a kernel send buffer of a stated size each, and closes them once they have
   taken nothing for the stall time (ZJO_RELAY_TCP_STALL_MS); a TCP client
   that reads is served throughout."""

import argparse
import os
import re
import subprocess
import socket
import struct
import threading
import time

import soak_support as s
from zjo_testkit import wire as w

LIMIT = 64
LOOPS = "2"
RESERVE = 16  # the relay's reserve of descriptors at a limit of 64 (an eighth, at least 16)
SOCKET_BUFFER = 256 * 1024  # the relay's SO_SNDBUF; the kernel reports twice that


class Pinger:
    """A UDP client sending numbered ChannelData through its allocation to an echo peer."""

    def __init__(self, peer, rate=200):
        self.c = s.TurnClient("udp")
        self.c.allocate()
        ip = w.ip4(peer.addr[0])
        s.check(self.c.bind(0x4000, ip, peer.addr[1]).cls == w.SUCCESS, "pinger channel bind failed")
        self.rate = rate
        self.sent = 0
        self.got = set()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._send, daemon=True), threading.Thread(target=self._recv, daemon=True)]
        for t in self.threads:
            t.start()

    def _send(self):
        t0 = time.monotonic()
        while not self.stop.is_set():
            self.c.channel(0x4000, b"ping %d" % self.sent)
            self.sent += 1
            ahead = self.sent / self.rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(ahead)

    def _recv(self):
        while not self.stop.is_set() or len(self.got) < self.sent:
            try:
                _, _, data = self.c.recv_data(0.5)
            except s.Timeout:
                if self.stop.is_set():
                    return
                continue
            self.got.add(int(data.split()[1]))

    def snapshot(self):
        return self.sent, len(self.got)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        self.c.close()


def connect():
    so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    so.bind((s.ATTACKER_IP, 0))
    so.settimeout(2)
    so.connect((s.RELAY_IP, s.PORT))
    return so


def reset(so):
    so.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    so.close()


def closed_by_relay(so, wait=1.0):
    so.settimeout(wait)
    try:
        return so.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def served(timeout=2.0):
    """A new TCP client allocates and moves data through its allocation."""
    peer = s.EchoPeer()
    try:
        c = s.TurnClient("tcp", timeout=timeout)
        c.allocate()
        ip = w.ip4(peer.addr[0])
        if c.bind(0x4001, ip, peer.addr[1]).cls != w.SUCCESS:
            return False
        c.channel(0x4001, b"served")
        _, _, data = c.recv_data(timeout)
        c.refresh(0)
        c.close()
        return data == b"served"
    except (s.Timeout, s.Failure, OSError, ConnectionError):
        return False
    finally:
        peer.close()


ALLOCATE = w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])


LONG_MS = 120000  # a limit a part does not test


def relay_env(idle_ms=LONG_MS, stall_ms=LONG_MS, queue_total=None):
    """The relay's limits for one part; long ones where the part does not test them."""
    os.environ["ZJO_RELAY_TURN_THREADS"] = LOOPS
    os.environ["ZJO_RELAY_TCP_IDLE_MS"] = str(idle_ms)
    os.environ["ZJO_RELAY_TCP_STALL_MS"] = str(stall_ms)
    if queue_total is None:
        os.environ.pop("ZJO_RELAY_TCP_QUEUE_TOTAL", None)
    else:
        os.environ["ZJO_RELAY_TCP_QUEUE_TOTAL"] = str(queue_total)


def established(so):
    """The connection's TCP state, read without reading its data (which would
    make a non-reader a reader)."""
    return so.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 1  # TCP_ESTABLISHED


# What a slow machine adds to a close beyond the relay's own rule: the
# accept, the poll below, the scheduler.
CLOSE_MARGIN_S = 1.5


def sweep_period_s(idle_ms, stall_ms):
    """How often the relay checks its connections: a quarter of the shorter
    limit, 20 ms to 1 s. A connection is closed at most two such periods
    after its time (the sweep before it came just short, the next one may
    start late)."""
    return min(max(min(idle_ms, stall_ms) // 4, 20), 1000) / 1000


def close_times(conns, within):
    """When the relay closed each connection (monotonic seconds), None for
    one still open after within seconds."""
    t0 = time.monotonic()
    closed = [None] * len(conns)
    while None in closed and time.monotonic() - t0 < within:
        for i, so in enumerate(conns):
            if closed[i] is None and not established(so):
                closed[i] = time.monotonic()
        time.sleep(0.02)
    return closed


def settled_fds(relay, within=10.0):
    """The relay's descriptor count once it has stopped changing (the same
    over 0.6 s), or the last count when the time is up."""
    deadline = time.monotonic() + within
    last, same_since = relay.fds(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        n = relay.fds()
        if n != last:
            last, same_since = n, time.monotonic()
        elif time.monotonic() - same_since >= 0.6:
            break
    return last


def run(args):
    s.enter_namespace()
    peer = s.EchoPeer()
    for name, part in (("exhaustion", exhaustion), ("idle", idle), ("non-readers", non_readers)):
        if name in args.parts.split(","):
            part(args, peer)
    peer.close()


def exhaustion(args, peer):
    relay_env()
    allocate = ALLOCATE
    with s.Relay(args.relay, 42000, 42999, prefix=["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT)]) as relay:
        base = relay.fds()
        s.figure("descriptor limit", LIMIT)
        s.figure("baseline descriptors", base)
        pinger = Pinger(peer)
        time.sleep(0.5)

        # Phase 1: every kind of bad connection, below the limit.
        held = []
        counts = {}

        def opened(kind, so):
            held.append(so)
            counts[kind] = counts.get(kind, 0) + 1

        for _ in range(6):
            opened("idle", connect())
        for _ in range(6):
            so = connect()
            so.sendall(allocate[:10])  # half a header
            opened("half a header", so)
        for _ in range(6):
            so = connect()
            lying = bytearray(allocate)
            struct.pack_into("!H", lying, 2, 1000)  # claims 1000 bytes, sends 8
            so.sendall(bytes(lying))
            opened("lying STUN length", so)
        for _ in range(4):
            so = connect()
            so.sendall(struct.pack("!HH", 0x4000, 0xFFFF) + b"x" * 100)  # too large to handle, skipped
            opened("oversized ChannelData", so)
        not_turn = []
        for _ in range(4):
            so = connect()
            so.sendall(b"\x80" * 20)
            not_turn.append(so)
        mid = 0
        for i in range(20):
            so = connect()
            so.sendall(allocate[:14] if i % 2 else allocate[:25])
            if i % 4 < 2:
                so.close()
            else:
                reset(so)
            mid += 1
        for k, v in counts.items():
            s.figure("held connections: %s" % k, v)
        s.figure("connections closed or reset mid-frame", mid)
        s.check(all(closed_by_relay(so) for so in not_turn), "a connection that is not TURN stayed open")
        for so in not_turn:
            so.close()
        s.figure("not-TURN connections closed by the relay", len(not_turn))
        time.sleep(0.5)
        s.check(relay.alive(), "relay died")
        s.check(served(), "a new TCP client was not served beside the bad connections")
        s.figure("descriptors with the bad connections held", relay.fds())

        # Phase 2: more connections than TCP's share of the descriptors.
        flood = []
        for _ in range(LIMIT + 16):
            try:
                flood.append(connect())  # completes in the kernel's backlog once the relay cannot accept
            except OSError:
                break
        at_limit = settled_fds(relay)
        s.figure("connections opened to exhaust descriptors", len(flood))
        s.figure("relay descriptors with TCP full (limit %d, reserve %d)" % (LIMIT, RESERVE), at_limit)
        s.check(at_limit >= LIMIT - RESERVE - 4, "TCP did not take its share of descriptors (%d)" % at_limit)
        s.check(at_limit <= LIMIT - RESERVE + 2, "TCP took descriptors of the reserve (%d)" % at_limit)
        cpu0 = relay.cpu_s()
        sent0, got0 = pinger.snapshot()
        starved = s.TurnClient("udp")
        try:
            m = starved.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
            udp_alloc = "success" if m.cls == w.SUCCESS else "error %s" % m.error_code()
            if m.cls == w.SUCCESS:
                starved.refresh(0)
        except s.Timeout:
            udp_alloc = "no answer"
        starved.close()
        s.figure("new UDP Allocate while TCP is full", udp_alloc)
        s.check(udp_alloc == "success", "a new UDP client got no allocation while TCP was full: %s" % udp_alloc)
        tcp_new = served(timeout=1.0)
        s.figure("new TCP client served within 1 s while TCP is full (it waits in the backlog)", tcp_new)
        time.sleep(3)
        cpu = relay.cpu_s() - cpu0
        sent1, got1 = pinger.snapshot()
        s.figure("relay CPU seconds during 4 s with TCP full", "%.2f" % cpu)
        s.figure("UDP client datagrams while TCP is full sent/echoed", "%d/%d" % (sent1 - sent0, got1 - got0))
        s.check(relay.alive(), "relay died with TCP full")
        s.check(cpu < 2.0, "the relay spun with TCP full (%.2f s CPU in 4 s)" % cpu)

        # Phase 3: the abusers go; the TCP entrance must serve again.
        for so in held + flood:
            so.close()
        t0 = time.monotonic()
        ok = False
        while time.monotonic() - t0 < 10 and not ok:
            ok = served(timeout=1.0)
        recovery = time.monotonic() - t0
        s.figure("seconds until a new TCP client is served again", "%.2f" % recovery)
        s.check(ok, "the TCP entrance did not serve again after the descriptors came free")
        c = s.TurnClient("udp")
        c.allocate()
        c.refresh(0)
        c.close()
        time.sleep(1.0)
        pinger.close()
        sent, got = pinger.snapshot()
        s.figure("UDP client datagrams over the whole test sent/echoed", "%d/%d" % (sent, got))
        s.check(sent - got <= args.max_pinger_loss * sent, "the UDP client lost %d of %d datagrams" % (sent - got, sent))
        deadline = time.monotonic() + 5
        while relay.fds() > base + 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        # The pinger's allocation ended when its client closed? No: UDP has no
        # end of connection; it stays until its lifetime, with its relayed socket.
        end = relay.fds()
        s.figure("descriptors at the end (the pinger's allocation still holds one)", end)
        s.check(end <= base + 1, "descriptors %d at the end, %d at the start" % (end, base))
        relay.stop_cleanly()


def idle(args, peer):
    """Connections without an allocation are closed after the idle time,
    whatever they send; one with an allocation stays."""
    idle_ms = args.idle_ms
    relay_env(idle_ms=idle_ms)
    with s.Relay(args.relay, 42000, 42999, prefix=["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT)]) as relay:
        s.figure("idle time without an allocation (ms)", idle_ms)
        room = LIMIT - RESERVE - relay.fds()  # TCP's share of the descriptors
        opened_first = time.monotonic()
        silent = [connect() for _ in range(4)]
        half = []
        for _ in range(4):
            so = connect()
            so.sendall(ALLOCATE[:10])
            half.append(so)
        binding = w.build(w.BINDING, w.REQUEST)
        chatty = []
        for _ in range(2):
            so = connect()
            so.sendall(binding)
            chatty.append(so)
        opened_last = time.monotonic()
        keeper = s.TurnClient("tcp", timeout=5)
        keeper.allocate()
        ip = w.ip4(peer.addr[0])
        s.check(keeper.bind(0x4002, ip, peer.addr[1]).cls == w.SUCCESS, "channel bind failed")
        t0 = time.monotonic()
        # The Binding senders keep talking; only an allocation keeps a connection.
        while time.monotonic() - t0 < idle_ms / 2000:
            for so in chatty:
                so.sendall(binding)
            time.sleep(0.1)
        closed = close_times(silent + half + chatty, within=idle_ms / 1000 + 10)
        s.check(None not in closed, "connections without an allocation stayed open")
        # Timed from the opens: each goes no sooner than the idle time after
        # it opened, and no later than two sweeps and a margin after that
        # (the first opened first, the last last).
        earliest, latest = min(closed) - opened_first, max(closed) - opened_last
        late = idle_ms / 1000 + 2 * sweep_period_s(idle_ms, LONG_MS) + CLOSE_MARGIN_S
        s.figure("seconds from the opens until the relay closed 10 connections without an allocation",
                 "%.2f-%.2f" % (earliest, latest))
        s.check(earliest >= idle_ms / 1000, "a connection closed %.2f s after it opened, before the idle time"
                % earliest)
        s.check(latest <= late, "connections closed up to %.2f s after they opened, later than %.2f s" % (latest, late))
        keeper.channel(0x4002, b"still here")
        _, _, data = keeper.recv_data(5)
        s.check(data == b"still here", "the connection with an allocation was not served after the idle time")
        s.figure("connection with an allocation served after the idle time", True)

        # A stranger opens more connections than TCP has room for; a new client
        # connects behind them (its connect completes in the kernel's backlog)
        # and waits for its first answer. The stranger's first connections go
        # at the idle time, the ones accepted after them one idle time later,
        # and then the client is accepted and served.
        flood = []
        for _ in range(LIMIT):
            try:
                flood.append(connect())
            except OSError:
                break
        time.sleep(0.5)
        held = relay.fds()
        s.figure("stranger's connections (TCP has room for about %d)" % room, len(flood))
        s.figure("relay descriptors with a stranger holding TCP", held)
        rounds = -(-len(flood) // max(1, room))
        t0 = time.monotonic()
        waiting = s.TurnClient("tcp", timeout=rounds * idle_ms / 1000 + 15)
        try:
            waiting.allocate()
            ok = True
        except (s.Timeout, s.Failure, OSError, ConnectionError):
            ok = False
        waited = time.monotonic() - t0
        s.figure("seconds a new TCP client waited behind the stranger's connections", "%.2f" % waited)
        s.check(ok, "a new TCP client was not served once the stranger's connections reached the idle time")
        waiting.refresh(0)
        waiting.close()
        for so in silent + half + chatty + flood:
            so.close()
        keeper.refresh(0)
        keeper.close()
        relay.stop_cleanly()


def skmem(port):
    """The relay side's kernel memory of its TCP connections: (sndbuf, queued) per connection, from ss."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    if os.environ.get("ZJO_SOAK_DEBUG"):
        print(out[:3000])
    return [(int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r"skmem:\(r(\d+),rb\d+,t\d+,tb(\d+),f\d+,w(\d+)", out)]


def non_readers(args, peer):
    """Clients that send requests and never read the answers."""
    total = args.queue_total
    relay_env(stall_ms=args.stall_ms, queue_total=total)
    n = args.non_readers
    with s.Relay(args.relay, 42000, 42999, prefix=["prlimit", "--nofile=%d:%d" % (n + 256, n + 256)]) as relay:
        rss0 = relay.rss_kb()
        s.figure("non-reading connections", n)
        s.figure("relay's cap on queued bytes (all connections)", total)
        s.figure("stall time (ms)", args.stall_ms)
        # Each would ask for 40,000 challenges (124 bytes each, 5 MB of
        # answers) with small buffers of its own, and reads none of them; what
        # it gets in is what the relay read plus the relay's receive buffer.
        burst = ALLOCATE * 40000
        conns = []
        opened_first = time.monotonic()
        for _ in range(n):
            so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            so.bind((s.ATTACKER_IP, 0))
            so.settimeout(2)
            so.connect((s.RELAY_IP, s.PORT))
            so.setblocking(False)
            conns.append([so, 0])
        t0 = stopped = time.monotonic()
        # Until the relay stops reading them all: then no more bytes go in.
        while time.monotonic() - t0 < 10:
            moved = 0
            for c in conns:
                try:
                    k = c[0].send(burst[c[1]:c[1] + 65536])
                    c[1] += k
                    moved += k
                except BlockingIOError:
                    pass
            if moved:
                stopped = time.monotonic()  # the last time any of them got a request in
            elif time.monotonic() - t0 > 1.5:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        s.check(relay.alive(), "relay died")
        sent = sum(c[1] for c in conns)
        s.figure("request bytes the non-readers got in before the relay stopped reading them (average)",
                 sent // n)
        mem = skmem(s.PORT)
        s.check(len(mem) >= n, "only %d of %d connections seen" % (len(mem), n))
        s.figure("kernel send buffer per connection (bytes, largest)", max(tb for tb, _ in mem))
        s.figure("kernel send queue of all non-readers (KiB)", sum(q for _, q in mem) // 1024)
        grown = relay.rss_kb() - rss0
        s.figure("relay RSS growth with the non-readers held (KiB)", grown)
        s.check(all(c[1] < len(burst) for c in conns), "a non-reading connection was read to the end")
        s.check(max(tb for tb, _ in mem) <= 2 * SOCKET_BUFFER, "a connection's send buffer grew past its setting")
        # The cap, and the relay's own working memory beside it.
        s.figure("relay RSS growth per non-reader beyond the cap (KiB)", max(0, grown - total // 1024) // n)
        # The cap, each connection's own state (its read buffer, the lists of
        # a turn's writes, the allocator's share) and some working memory.
        bound = total + n * 32 * 1024 + 8 * 1024 * 1024
        if not args.sanitized:  # a sanitizer's quarantine keeps freed memory resident
            s.check(grown * 1024 <= bound, "the relay holds %d KiB for the non-readers (bound %d KiB)" %
                    (grown, bound // 1024))
        ok = served(timeout=3.0)
        s.figure("a TCP client that reads is served beside them", ok)
        s.check(ok, "a reading TCP client was not served beside the non-readers")
        closed = close_times([c[0] for c in conns], within=args.stall_ms / 1000 + 15)
        s.check(None not in closed, "non-reading connections stayed open")
        # No sooner than the stall time after each opened (its last progress
        # came after that); no later than the stall time, two sweeps and a
        # margin after the last request any of them got in (their progress
        # ended before that).
        earliest, latest = min(closed) - opened_first, max(closed) - stopped
        late = args.stall_ms / 1000 + 2 * sweep_period_s(LONG_MS, args.stall_ms) + CLOSE_MARGIN_S
        s.figure("seconds from the non-readers' last request until the relay closed them all", "%.2f" % latest)
        s.check(earliest >= args.stall_ms / 1000, "a non-reader closed %.2f s after it opened, before the stall time"
                % earliest)
        s.check(latest <= late, "non-readers closed %.2f s after their last request, later than %.2f s" % (latest, late))
        time.sleep(0.5)
        s.figure("relay connections left in the kernel after closing them", len(skmem(s.PORT)))
        for c in conns:
            c[0].close()
        relay.stop_cleanly()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--idle-ms", type=int, default=1500, help="the relay's idle time without an allocation")
    p.add_argument("--stall-ms", type=int, default=2000, help="the relay's stall time")
    p.add_argument("--non-readers", type=int, default=64, help="connections that never read")
    p.add_argument("--queue-total", type=int, default=1 << 20, help="the relay's cap on queued bytes")
    p.add_argument("--parts", default="exhaustion,idle,non-readers", help="which parts to run")
    p.add_argument("--sanitized", action="store_true", help="the relay is built with sanitizers: no memory bound")
    p.add_argument("--max-pinger-loss", type=float, default=0.0,
                   help="share of the UDP client's datagrams that may be lost beside the TCP abuse")
    p.add_argument("--figures-only", action="store_true",
                   help="report failed checks and go on (figures of a relay without these limits)")
    a = p.parse_args()
    if a.figures_only:
        s.check = lambda cond, message: cond or print("CHECK FAILED: %s" % message, flush=True)
    s.main(lambda: run(a))
