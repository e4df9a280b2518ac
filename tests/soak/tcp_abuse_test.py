#!/usr/bin/env python3
"""TCP abuse with the relay's descriptor limit at 64 (prlimit): connections
that send nothing, half a header, a lying length or a frame too large to
handle, connections closed or reset mid-frame, and then so many connections
that the relay runs out of descriptors. Meanwhile a UDP client's data must
keep flowing; once the abusers go, the TCP entrance must accept and serve a
new client again, and the relay's descriptors must return to where they were.

The relay runs two event loops (ZJO_RELAY_TURN_THREADS=2, as on a two-core
machine): each loop holds four descriptors, so on a large machine a limit of
64 would be used up by the loops alone."""

import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_support as s  # noqa: E402
import turn_wire as w  # noqa: E402

LIMIT = 64
LOOPS = "2"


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
        self.threads = [threading.Thread(target=self._send), threading.Thread(target=self._recv)]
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


def run(args):
    s.enter_namespace()
    os.environ["ZJO_RELAY_TURN_THREADS"] = LOOPS
    allocate = w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
    peer = s.EchoPeer()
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

        # Phase 2: run the relay out of descriptors.
        flood = []
        for _ in range(LIMIT + 16):
            try:
                flood.append(connect())  # completes in the kernel's backlog once the relay cannot accept
            except OSError:
                break
        time.sleep(1.0)
        at_limit = relay.fds()
        s.figure("connections opened to exhaust descriptors", len(flood))
        s.figure("relay descriptors at exhaustion", at_limit)
        s.check(at_limit >= LIMIT - 1, "the relay did not reach its descriptor limit (%d)" % at_limit)
        cpu0 = relay.cpu_s()
        sent0, got0 = pinger.snapshot()
        starved = s.TurnClient("udp")
        tid = os.urandom(12)
        try:
            m = starved.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
            udp_alloc = "success" if m.cls == w.SUCCESS else "error %s" % m.error_code()
        except s.Timeout:
            udp_alloc = "no answer"
        starved.close()
        s.figure("new UDP Allocate while out of descriptors", udp_alloc)
        tcp_new = served(timeout=1.0)
        s.figure("new TCP client served while out of descriptors", tcp_new)
        time.sleep(3)
        cpu = relay.cpu_s() - cpu0
        sent1, got1 = pinger.snapshot()
        s.figure("relay CPU seconds during 4 s out of descriptors", "%.2f" % cpu)
        s.figure("UDP client datagrams while out of descriptors sent/echoed", "%d/%d" % (sent1 - sent0, got1 - got0))
        s.check(relay.alive(), "relay died out of descriptors")
        s.check(cpu < 2.0, "the relay spun while out of descriptors (%.2f s CPU in 4 s)" % cpu)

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
        s.check(sent == got, "the UDP client lost %d of %d datagrams" % (sent - got, sent))
        deadline = time.monotonic() + 5
        while relay.fds() > base + 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        # The pinger's allocation ended when its client closed? No: UDP has no
        # end of connection; it stays until its lifetime, with its relayed socket.
        end = relay.fds()
        s.figure("descriptors at the end (the pinger's allocation still holds one)", end)
        s.check(end <= base + 1, "descriptors %d at the end, %d at the start" % (end, base))
        relay.stop_cleanly()
    peer.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    a = p.parse_args()
    s.main(lambda: run(a))
