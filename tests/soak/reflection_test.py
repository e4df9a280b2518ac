#!/usr/bin/env python3
"""The relay as a reflector: one (forgeable) source address, from many
ports so that every event loop gets its datagrams, floods the listening
port with one kind of unauthenticated request (Binding, Allocate
or Refresh without credentials, Allocate with a forged nonce), while a
client at another address allocates and relays. The bytes the relay answers
over the bytes it received from the flooding address must stay at or below
1.0 for every kind; the answers it held back are counted as the drop reason
answer_budget in the metrics; the client is served throughout. Every check
is a rule over counted datagrams and bytes, none over speed: the number of
answers is bounded by the budget's burst plus its rate over the time the
flood took, however long that was."""

import argparse
import math
import os
import selectors
import socket
import threading
import time

import soak_support as s
from zjo_testkit import wire as w

METRICS = "127.0.0.1:9642"
BURST, PER_SECOND = 250, 50  # the relay's default budget per source address
LOOPS = 4  # each with its share of the budget
PORTS = 16  # the flooder's source ports, so that its datagrams reach every loop
# A flooding address of its own for each kind, so that each kind starts
# with a full budget and its figures are its own.
FLOODERS = ["198.18.1.%d" % i for i in range(1, 6)]


def kinds():
    """name -> maker of one request."""
    def forged_nonce():
        user = w.username(1900000000, "reflector")
        return w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0"),
                                               *w.auth_attrs(user, s.REALM, os.urandom(40).hex())], key=os.urandom(16))
    return {
        "Binding (20 bytes)": lambda: w.build(w.BINDING, w.REQUEST, []),
        "bare Allocate (20 bytes)": lambda: w.build(w.ALLOCATE, w.REQUEST, []),
        "Allocate without credentials (28 bytes)": lambda: w.build(w.ALLOCATE, w.REQUEST,
                                                                   [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]),
        "Refresh without credentials (20 bytes)": lambda: w.build(w.REFRESH, w.REQUEST, []),
        "Allocate with a forged nonce": forged_nonce,
    }


def scrape(wait=0.0):
    return s.scrape_metrics(METRICS, wait)


def budget_drops():
    return scrape().get('zjo_relay_datagrams_dropped_total{reason="answer_budget"}', 0.0)


def kernel_drops(ports):
    """Datagrams the kernel dropped for want of room at the UDP sockets of
    these local ports, in this namespace."""
    n = 0
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) in ports:
                n += int(fields[-1])
    return n


def flood(source_ip, make, count, rate):
    """Sends `count` requests from PORTS sockets of one address at `rate` a
    second; returns (sent, bytes sent, answers, bytes answered, seconds the
    sending took, datagrams the kernel dropped at either end)."""
    socks = []
    for _ in range(PORTS):
        so = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        so.bind((source_ip, 0))
        so.setblocking(False)
        socks.append(so)
    ports = {s.PORT} | {so.getsockname()[1] for so in socks}
    lost0 = kernel_drops(ports)
    pool = [make() for _ in range(64)]
    got = {"answers": 0, "bytes": 0}
    stop = threading.Event()

    def receive():
        sel = selectors.DefaultSelector()
        for so in socks:
            sel.register(so, selectors.EVENT_READ)
        while not stop.is_set():
            for key, _ in sel.select(0.1):
                so = key.fileobj
                while True:
                    try:
                        d = so.recv(65536)
                    except BlockingIOError:
                        break
                    got["answers"] += 1
                    got["bytes"] += len(d)
        sel.close()

    t = threading.Thread(target=receive)
    t.start()
    sent = sent_bytes = 0
    t0 = time.monotonic()
    while sent < count:
        d = pool[sent % len(pool)]
        so = socks[sent % len(socks)]
        while True:
            try:
                so.sendto(d, (s.RELAY_IP, s.PORT))
                break
            except BlockingIOError:
                time.sleep(0.001)  # the socket's buffer is full: every request is sent, later
        sent += 1
        sent_bytes += len(d)
        ahead = sent / rate - (time.monotonic() - t0)
        if ahead > 0.002:
            time.sleep(ahead)
    took = time.monotonic() - t0
    time.sleep(1.0)  # the last answers arrive
    stop.set()
    t.join()
    lost = kernel_drops(ports) - lost0
    for so in socks:
        so.close()
    return sent, sent_bytes, got["answers"], got["bytes"], took, lost


def client_cycles(stop, out):
    """A client at its own address allocates, relays to an echo peer and
    ends, ten times a second at most (a busy office's address, within its
    own budget), until `stop`."""
    peer = s.EchoPeer()
    ip = w.ip4(peer.addr[0])
    while not stop.is_set():
        c = s.TurnClient("udp", timeout=5.0)
        try:
            c.allocate()
            s.check(c.permission(ip).cls == w.SUCCESS, "the client's permission failed")
            c.indication(ip, peer.addr[1], b"through the flood")
            _, _, data = c.recv_data(5.0)
            s.check(data == b"through the flood", "the client's data did not come back")
            c.refresh(0)
            out["cycles"] += 1
            stop.wait(0.1)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            out["failures"].append(repr(e))
        finally:
            c.close()
    peer.close()


def run(args):
    s.enter_namespace(extra_addrs=FLOODERS)
    os.environ["ZJO_RELAY_METRICS"] = METRICS
    os.environ["ZJO_RELAY_TURN_THREADS"] = str(LOOPS)
    with s.Relay(args.relay) as relay:
        scrape(wait=10)
        client = {"cycles": 0, "failures": []}
        stop = threading.Event()
        ct = threading.Thread(target=client_cycles, args=(stop, client))
        ct.start()
        rows = []
        try:
            for source, (name, make) in zip(FLOODERS, kinds().items()):
                drops0 = budget_drops()
                sent, sent_bytes, answers, answer_bytes, took, lost = flood(source, make, args.count, args.rate)
                drops = budget_drops() - drops0
                rows.append((name, sent, sent_bytes, answers, answer_bytes, took, drops, lost))
        finally:
            stop.set()
            ct.join()
        s.check(relay.alive(), "relay died in the flood")

        print("  %-42s %6s %8s %7s %8s %6s %8s %6s %6s" % ("kind", "sent", "bytes", "answers", "bytes", "ratio",
                                                            "dropped", "kernel", "secs"))
        problems = []
        for name, sent, sent_bytes, answers, answer_bytes, took, drops, lost in rows:
            ratio = answer_bytes / sent_bytes
            print("  %-42s %6d %8d %7d %8d %6.3f %8d %6d %6.2f" % (name, sent, sent_bytes, answers, answer_bytes,
                                                                   ratio, drops, lost, took))
            s.figure("bytes answered / received, %s" % name, "%.3f" % ratio)
            if ratio > 1.0:
                problems.append("%s: %.3f times the bytes answered" % (name, ratio))
            # The budget's bound, each loop's share rounded up, over however
            # long the flood took (and the second after it, in which its last
            # requests may still arrive).
            most = int(LOOPS * math.ceil(BURST / LOOPS) + LOOPS * math.ceil(PER_SECOND / LOOPS) * (took + 1.0)) + 1
            if answers > most:
                problems.append("%s: %d answers, beyond the budget's %d" % (name, answers, most))
            # Every request drew an answer, was counted as held back, or was
            # dropped by the kernel (at the relay's socket before it read
            # it, or the answer at the flooder's).
            if not args.before and answers + drops + lost != sent:
                problems.append("%s: %d answers, %d counted drops and %d kernel drops for %d requests" % (
                    name, answers, drops, lost, sent))
        s.figure("client allocations made and relayed through the floods", client["cycles"])
        s.check(not problems, "; ".join(problems))
        s.check(not client["failures"], "the client failed: %s" % client["failures"][:3])
        s.check(client["cycles"] > 0, "the client made no allocation during the floods")
        relay.stop_cleanly()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--count", type=int, default=6000, help="requests of each kind")
    p.add_argument("--rate", type=float, default=5000, help="requests per second")
    p.add_argument("--before", action="store_true",
                   help="a relay without the budget (and its metric): print the figures, skip the count of drops")
    a = p.parse_args()
    s.main(lambda: run(a))
