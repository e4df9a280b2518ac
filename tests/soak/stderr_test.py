#!/usr/bin/env python3
"""The relay's standard error goes into a pipe that nobody reads while
malformed datagrams make it write a diagnostic line each, far more than the
pipe and the relay's queue of lines hold. The relay must go on answering,
relaying the data of UDP and TCP clients and making new allocations; once
the pipe is read again, a line must say how many lines were dropped, and
the lines written just before an interrupt must all come out before the
relay ends with status 0. An interrupt while the pipe is still unread must
end the relay with status 0 too."""

import argparse
import fcntl
import os
import re
import socket
import sys
import termios
import threading
import time

import soak_support as s
from zjo_testkit import wire as w

F_GETPIPE_SZ = 1032
SENDERS = 16  # source ports, so that the lines come from every event loop
ANSWER_WAIT = 5.0


class Flood:
    """Garbage from several sockets; after each burst a Binding request from
    the same socket, whose answer comes after the burst was handled."""

    def __init__(self):
        self.socks = []
        for _ in range(SENDERS):
            so = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            so.bind((s.ATTACKER_IP, 0))
            so.settimeout(ANSWER_WAIT)
            self.socks.append(so)
        self.sent = 0

    def round(self, burst):
        tids = []
        for so in self.socks:
            for _ in range(burst):
                so.sendto(b"\xff" + os.urandom(39), (s.RELAY_IP, s.PORT))  # neither STUN nor ChannelData
                self.sent += 1
            tid = os.urandom(12)
            so.sendto(w.build(w.BINDING, w.REQUEST, tid=tid), (s.RELAY_IP, s.PORT))
            tids.append(tid)
        for so, tid in zip(self.socks, tids):
            while True:
                try:
                    m = w.parse(so.recv(2048))
                except socket.timeout:
                    raise s.Failure("no Binding answer within %.0f s: the relay stopped" % ANSWER_WAIT)
                if m is not None and m.tid == tid:
                    break

    def close(self):
        for so in self.socks:
            so.close()


def waiting_bytes(fd):
    n = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return int.from_bytes(n, sys.byteorder)


def echoes(transport, peer, count, number):
    """A client allocates, binds a channel and has count datagrams echoed."""
    c = s.TurnClient(transport, timeout=ANSWER_WAIT)
    try:
        c.allocate()
        ip = w.ip4(peer.addr[0])
        s.check(c.bind(number, ip, peer.addr[1]).cls == w.SUCCESS, "%s channel bind failed" % transport)
        got = 0
        for i in range(count):
            c.channel(number, b"echo %d" % i)
            try:
                _, _, data = c.recv_data(ANSWER_WAIT)
            except s.Timeout:
                raise s.Failure("%s client: datagram %d not echoed within %.0f s" % (transport, i, ANSWER_WAIT))
            got += data == b"echo %d" % i
        c.refresh(0)
        return got
    finally:
        c.close()


def run(args):
    s.enter_namespace()
    os.environ["ZJO_RELAY_TURN_THREADS"] = "2"
    # A Binding request after each burst tells that the burst was handled:
    # thousands from one address, beyond its budget of unauthenticated
    # answers, which is not what this test is about.
    os.environ["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    read_end, write_end = os.pipe()
    peer = s.EchoPeer()
    with s.Relay(args.relay, stderr=write_end) as relay:
        os.close(write_end)
        pipe_size = fcntl.fcntl(read_end, F_GETPIPE_SZ)
        s.figure("pipe size (bytes)", pipe_size)
        s.check(echoes("udp", peer, 20, 0x4000) == 20, "data lost before the flood")

        flood = Flood()
        for _ in range(args.rounds):
            flood.round(10)
        s.figure("malformed datagrams sent", flood.sent)
        # The writer has far more queued than the pipe holds; once it has
        # filled the pipe it is stuck. Each write takes whole pages of the
        # pipe, so a full pipe holds less than its size.
        deadline = time.monotonic() + 60
        while waiting_bytes(read_end) < pipe_size // 2:
            s.check(time.monotonic() < deadline, "the pipe did not fill (%d of %d bytes)" % (
                waiting_bytes(read_end), pipe_size))
            time.sleep(0.05)
        s.figure("bytes waiting in the unread pipe", waiting_bytes(read_end))

        # Standard error is stuck: the relay must serve all the same.
        udp = echoes("udp", peer, args.echoes, 0x4001)
        tcp = echoes("tcp", peer, args.echoes, 0x4002)
        s.figure("UDP client datagrams echoed with standard error stuck", "%d/%d" % (udp, args.echoes))
        s.figure("TCP client datagrams echoed with standard error stuck", "%d/%d" % (tcp, args.echoes))
        s.check(udp == args.echoes and tcp == args.echoes, "data lost while standard error was stuck")
        flood.round(10)

        # Reading again: the writer catches up and reports what it dropped.
        out = bytearray()
        reader = threading.Thread(target=lambda: [out.extend(b) for b in iter(lambda: os.read(read_end, 65536), b"")])
        reader.start()
        # The notice ends the batch the writer took once the pipe took lines
        # again; after it the queue is empty and takes the next lines whole.
        deadline = time.monotonic() + 60
        while b"diagnostic lines dropped" not in out:
            s.check(time.monotonic() < deadline, "no line says how many lines were dropped")
            time.sleep(0.05)
        marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        marker.bind((s.ATTACKER_IP, 0))
        marker.settimeout(ANSWER_WAIT)
        for _ in range(args.markers):
            marker.sendto(w.build(0x0FF, w.REQUEST), (s.RELAY_IP, s.PORT))  # unknown method: one line each
        tid = os.urandom(12)
        marker.sendto(w.build(w.BINDING, w.REQUEST, tid=tid), (s.RELAY_IP, s.PORT))
        while w.parse(marker.recv(2048)).tid != tid:
            pass
        # Those lines are queued now; the interrupt must not lose them.
        relay.stop_cleanly()
        reader.join(timeout=30)
        s.check(not reader.is_alive(), "standard error still open after the relay ended")
        os.close(read_end)
        text = out.decode(errors="replace")
        dropped = [int(n) for n in re.findall(r"turn ERROR: [0-9/: ]+ (\d+) diagnostic lines dropped", text)]
        where = "from %s:%d:" % marker.getsockname()
        markers = sum(1 for line in text.splitlines() if where in line)
        s.figure("lines written after the pipe was read again", text.count("\n"))
        s.figure("notices of dropped lines", len(dropped))
        s.figure("lines dropped in all", sum(dropped))
        s.figure("lines written just before the interrupt that came out", "%d/%d" % (markers, args.markers))
        s.check(dropped and sum(dropped) > 0, "no line says how many lines were dropped")
        s.check(markers == args.markers, "lines queued before the interrupt were lost")
        marker.close()
        flood.close()
    peer.close()
    stops_while_stuck(args.relay)


def stops_while_stuck(binary):
    """An interrupt ends the relay with status 0 while nobody reads its
    standard error: what is still queued is given up after a while."""
    read_end, write_end = os.pipe()
    with s.Relay(binary, stderr=write_end) as relay:
        os.close(write_end)
        pipe_size = fcntl.fcntl(read_end, F_GETPIPE_SZ)
        flood = Flood()
        deadline = time.monotonic() + 60
        while waiting_bytes(read_end) < pipe_size // 2:
            s.check(time.monotonic() < deadline, "the pipe did not fill")
            flood.round(10)
        flood.round(10)
        t0 = time.monotonic()
        relay.stop_cleanly()
        s.figure("seconds from the interrupt to the end with standard error stuck", "%.1f" % (time.monotonic() - t0))
        flood.close()
    os.close(read_end)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--rounds", type=int, default=300, help="bursts of 10 malformed datagrams from each sender")
    p.add_argument("--echoes", type=int, default=100, help="datagrams each client has echoed while stuck")
    p.add_argument("--markers", type=int, default=500, help="lines written just before the interrupt")
    a = p.parse_args()
    s.main(lambda: run(a))
