#!/usr/bin/env python3
"""A storm of malformed and unauthenticated datagrams at the listening port
while authenticated UDP and TCP clients exchange data with an echo peer.
The clients' data must all come back, and the storm may draw only the
answers the protocol gives: a challenge to an unauthenticated Allocate or
Refresh, a 438 to a forged nonce, a 400 where credentials are half there, a
Binding response, and nothing to garbage, responses, indications, ChannelData
or requests of senders without an allocation. Answers and bytes are counted
per kind of input, which gives the amplification factor of each."""

import argparse
import multiprocessing
import os
import random
import selectors
import socket
import struct
import threading
import time

import soak_support as s
from zjo_testkit import wire as w


def stun(method, cls, attrs=()):
    return w.build(method, cls, list(attrs))


def kinds(nonce):
    """name -> (maker of one datagram, answer expected: None, or (class, code))."""
    rnd = random.Random(7)

    def garbage():
        n = rnd.randint(1, 1599)
        b = bytearray(os.urandom(n))
        if n >= 1:
            b[0] = rnd.choice([0x80, 0xC0, 0xFF, 0x20])  # neither STUN nor ChannelData
        return bytes(b)

    def bad_cookie():
        b = bytearray(stun(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]))
        b[4] ^= 0xFF
        return bytes(b)

    def truncated():
        b = bytearray(stun(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]))
        struct.pack_into("!H", b, 22, 200)  # the attribute claims more than there is
        return bytes(b)

    def odd_length():
        b = bytearray(stun(w.BINDING, w.REQUEST, [(w.SOFTWARE, b"abcd")]))
        struct.pack_into("!H", b, 2, 6)
        return bytes(b)

    def forged_nonce():
        user = w.username(1900000000, "storm")
        return w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0"),
                                               *w.auth_attrs(user, s.REALM, os.urandom(40).hex())], key=os.urandom(16))

    def foreign_nonce():
        user = w.username(1900000000, "storm")
        return w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0"),
                                               *w.auth_attrs(user, s.REALM, nonce)], key=os.urandom(16))

    def no_nonce():
        return w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")], key=os.urandom(16))

    def peer_attr():
        return (w.XOR_PEER_ADDRESS, w.xor_address(w.ip4(s.PEER_IP), 9, os.urandom(12)))

    return {
        "garbage": (garbage, None),
        "short (1-19 bytes)": (lambda: os.urandom(rnd.randint(1, 19)).replace(b"\x40", b"\x80"), None),
        "bad magic cookie": (bad_cookie, None),
        "attribute past the end": (truncated, None),
        "length not a multiple of 4": (odd_length, None),
        "oversized (1600 bytes)": (lambda: stun(w.BINDING, w.REQUEST, [(w.SOFTWARE, b"x" * 1576)]), None),
        "ChannelData without allocation": (lambda: w.channel_data(0x4000 + rnd.randint(0, 0x3FFF), os.urandom(60)),
                                           None),
        "Send without allocation": (lambda: stun(w.SEND, w.INDICATION, [peer_attr(), (w.DATA_ATTR, b"x" * 40)]), None),
        "CreatePermission without allocation": (lambda: stun(w.CREATE_PERMISSION, w.REQUEST, [peer_attr()]), None),
        "ChannelBind without allocation": (lambda: stun(w.CHANNEL_BIND, w.REQUEST,
                                                        [(w.CHANNEL_NUMBER, b"\x40\0\0\0"), peer_attr()]), None),
        "success response": (lambda: stun(w.ALLOCATE, w.SUCCESS, []), None),
        "error response": (lambda: stun(w.BINDING, w.ERROR, [(w.ERROR_CODE, b"\0\0\4\1")]), None),
        "Data indication": (lambda: stun(w.DATA, w.INDICATION, [peer_attr(), (w.DATA_ATTR, b"x")]), None),
        "unknown method": (lambda: stun(0x0FF, w.REQUEST, []), None),
        "Binding request (20 bytes)": (lambda: stun(w.BINDING, w.REQUEST), (w.SUCCESS, None)),
        "bare Allocate (20 bytes)": (lambda: stun(w.ALLOCATE, w.REQUEST), (w.ERROR, 401)),
        "unauthenticated Allocate (28 bytes)": (lambda: stun(w.ALLOCATE, w.REQUEST,
                                                             [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]), (w.ERROR, 401)),
        "unauthenticated Refresh": (lambda: stun(w.REFRESH, w.REQUEST), (w.ERROR, 401)),
        "Allocate with forged nonce": (forged_nonce, (w.ERROR, 438)),
        # The probe's nonce, good only for the probe's address: challenged.
        "Allocate with another address's nonce": (foreign_nonce, (w.ERROR, 438)),
        "Allocate with integrity, no nonce": (no_nonce, (w.ERROR, 400)),
    }


class Storm:
    def __init__(self, nonce, rate, only="", sockets=32):
        self.rate = rate
        self.socks = []
        for _ in range(sockets):
            so = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            so.bind((s.ATTACKER_IP, 0))
            so.setblocking(False)
            self.socks.append(so)
        self.pool = []  # (kind, datagram)
        self.expect = {}
        self.by_tid = {}
        for name, (make, expect) in kinds(nonce).items():
            if not name.startswith(only):
                continue
            self.expect[name] = expect
            for _ in range(64):
                d = make()
                self.pool.append((name, d))
                if len(d) >= 20:
                    self.by_tid.setdefault(d[8:20], name)
        random.Random(3).shuffle(self.pool)
        self.sent = {k: 0 for k in self.expect}
        self.sent_bytes = {k: 0 for k in self.expect}
        self.answers = {k: {} for k in self.expect}
        self.answer_bytes = {k: 0 for k in self.expect}
        self.unmatched = 0
        self.stop = threading.Event()

    def send_loop(self, seconds):
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < seconds:
            for _ in range(100):
                kind, d = self.pool[n % len(self.pool)]
                try:
                    self.socks[n % len(self.socks)].sendto(d, (s.RELAY_IP, s.PORT))
                    self.sent[kind] += 1
                    self.sent_bytes[kind] += len(d)
                except BlockingIOError:
                    pass
                n += 1
            ahead = n / self.rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(ahead)

    def recv_loop(self):
        sel = selectors.DefaultSelector()
        for so in self.socks:
            sel.register(so, selectors.EVENT_READ)
        while not self.stop.is_set():
            for ready, _ in sel.select(0.1):
                so = ready.fileobj
                while True:
                    try:
                        d = so.recv(65536)
                    except BlockingIOError:
                        break
                    m = w.parse(d)
                    kind = self.by_tid.get(d[8:20]) if m is not None else None
                    if kind is None:
                        self.unmatched += 1
                        continue
                    key = "success" if m.cls == w.SUCCESS else "error %s" % m.error_code()
                    self.answers[kind][key] = self.answers[kind].get(key, 0) + 1
                    self.answer_bytes[kind] += len(d)
        sel.close()


def storm_process(nonce, rate, seconds, only, queue):
    """One sender of the storm, in a process of its own so that several
    senders are not held back by one interpreter; reports its counts."""
    storm = Storm(nonce, rate, only)
    recv = threading.Thread(target=storm.recv_loop)
    recv.start()
    storm.send_loop(seconds)
    time.sleep(0.5)
    storm.stop.set()
    recv.join()
    queue.put((storm.sent, storm.sent_bytes, storm.answers, storm.answer_bytes, storm.unmatched))


def merged(results, expect):
    total = Storm.__new__(Storm)
    total.expect = expect
    total.sent = {k: 0 for k in expect}
    total.sent_bytes = {k: 0 for k in expect}
    total.answers = {k: {} for k in expect}
    total.answer_bytes = {k: 0 for k in expect}
    total.unmatched = 0
    for sent, sent_bytes, answers, answer_bytes, unmatched in results:
        for k in expect:
            total.sent[k] += sent[k]
            total.sent_bytes[k] += sent_bytes[k]
            total.answer_bytes[k] += answer_bytes[k]
            for a, n in answers[k].items():
                total.answers[k][a] = total.answers[k].get(a, 0) + n
        total.unmatched += unmatched
    return total


def udp_drops():
    """Datagrams the kernel dropped for want of room, per kind of socket in
    this namespace: the relay's listening sockets, its relayed sockets, and
    the test's own (clients, peer, storm senders)."""
    out = {"listening port": 0, "relayed ports": 0, "test sockets": 0}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            drops = int(fields[-1])
            key = "listening port" if port == s.PORT else "relayed ports" if 49160 <= port <= 49260 else "test sockets"
            out[key] += drops
    return out


def data_client(transport, peer, seconds, rate, out, number):
    c = s.TurnClient(transport)
    c.allocate()
    ip = w.ip4(peer.addr[0])
    s.check(c.bind(number, ip, peer.addr[1]).cls == w.SUCCESS, "channel bind failed")
    s.check(c.permission(ip).cls == w.SUCCESS, "permission failed")
    got = set()
    sent = 0
    stop = threading.Event()

    def receiver():
        while not stop.is_set():
            try:
                kind, _, data = c.recv_data(0.2)
            except s.Timeout:
                continue
            except OSError:
                return
            if data.startswith(b"seq "):
                got.add(int(data.split()[1]))

    t = threading.Thread(target=receiver)
    t.start()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for _ in range(10):
            payload = b"seq %d " % sent + b"." * 100
            if sent % 2:
                c.channel(number, payload)
            else:
                c.indication(ip, peer.addr[1], payload)
            sent += 1
        ahead = sent / rate - (time.monotonic() - t0)
        if ahead > 0:
            time.sleep(ahead)
    time.sleep(1.0)
    stop.set()
    t.join()
    out[(transport, number)] = (sent, len(got))
    c.close()


def run(args):
    s.enter_namespace()
    # The storm comes from one address; the relay's budget of unauthenticated
    # answers per address would hold back nearly all of them (reflection_test
    # checks that). Here every answer is counted, so the budget is off.
    os.environ["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    peer = s.EchoPeer()
    with s.Relay(args.relay) as relay:
        probe = s.TurnClient("udp")
        tid = os.urandom(12)
        m = probe.transact(w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")], tid=tid), tid)
        nonce = m.get(w.NONCE).decode()
        probe.close()
        expect = {name: e for name, (_, e) in kinds(nonce).items() if name.startswith(args.only)}
        base_lines = relay.stderr_lines()
        out = {}
        clients = [threading.Thread(target=data_client, args=(t, peer, args.seconds, args.client_rate, out, 0x4000 + i))
                   for i, t in enumerate(["udp", "udp", "tcp", "tcp"])]
        queue = multiprocessing.Queue()
        senders = [multiprocessing.Process(target=storm_process,
                                           args=(nonce, args.rate / args.senders, args.seconds, args.only, queue))
                   for _ in range(args.senders)]
        cpu0 = relay.cpu_s()
        for p in senders:
            p.start()
        for t in clients:
            t.start()
        results = [queue.get(timeout=args.seconds + 60) for _ in senders]
        for p in senders:
            p.join()
        for t in clients:
            t.join()
        storm = merged(results, expect)
        cpu = relay.cpu_s() - cpu0
        s.check(relay.alive(), "relay died in the storm")

        total = sum(storm.sent.values())
        s.figure("storm datagrams sent", total)
        s.figure("storm rate per second", "%.0f" % (total / args.seconds))
        s.figure("relay CPU seconds during the storm", "%.1f" % cpu)
        s.figure("relay diagnostic lines per storm datagram", "%.2f" % ((relay.stderr_lines() - base_lines) / total))
        print("  %-38s %8s %8s %-26s %s" % ("kind", "sent", "answers", "answer kinds", "bytes out/in"))
        problems = []
        for kind, expect in storm.expect.items():
            sent, answers = storm.sent[kind], storm.answers[kind]
            n = sum(answers.values())
            factor = storm.answer_bytes[kind] / storm.sent_bytes[kind] if storm.sent_bytes[kind] else 0
            print("  %-38s %8d %8d %-26s %.2f" % (kind, sent, n, answers or "-", factor))
            if expect is None:
                if n:
                    problems.append("%s drew %d answers %s" % (kind, n, answers))
                continue
            want = "success" if expect[0] == w.SUCCESS else "error %s" % expect[1]
            if set(answers) - {want}:
                problems.append("%s drew %s, expected only %s" % (kind, answers, want))
            # Beyond what the relay can take, the kernel drops datagrams
            # before the relay sees them: fewer answers, never wrong ones.
            if n < sent * args.min_answered:
                problems.append("%s: only %d answers to %d" % (kind, n, sent))
            s.figure("answered share %s" % kind, "%.3f" % (n / sent if sent else 0))
            if n:
                s.figure("amplification %s" % kind, "%.2f (%d-byte answer)" % (
                    factor, storm.answer_bytes[kind] // n))
        s.figure("answers that match no storm datagram", storm.unmatched)
        lost = 0
        for (transport, number), (sent, got) in sorted(out.items()):
            s.figure("client %s 0x%04x sent/echoed" % (transport, number), "%d/%d" % (sent, got))
            lost += sent - got
        s.figure("client datagrams lost", lost)
        for k, v in udp_drops().items():
            s.figure("datagrams dropped by the kernel at %s" % k, v)
        s.check(not problems, "; ".join(problems))
        s.check(storm.unmatched == 0, "answers that match nothing sent")
        total_sent = sum(v[0] for v in out.values())
        s.figure("client datagrams lost share", "%.3f" % (lost / total_sent if total_sent else 0))
        s.check(all(got > 0 for _, got in out.values()), "a client's data stopped flowing")
        s.check(lost <= args.max_lost * total_sent, "%d client datagrams lost in the storm" % lost)
        relay.stop_cleanly()
    peer.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--rate", type=float, default=20000, help="storm datagrams per second")
    p.add_argument("--client-rate", type=float, default=500, help="datagrams per second of each client")
    p.add_argument("--senders", type=int, default=1, help="storm sender processes")
    p.add_argument("--min-answered", type=float, default=0.99,
                   help="share of the requests that must draw their answer (0 under overload)")
    p.add_argument("--only", default="", help="only the kinds of storm datagram whose name begins so")
    p.add_argument("--max-lost", type=float, default=0.0,
                   help="share of the clients' datagrams that may be lost (under overload, UDP loses some)")
    a = p.parse_args()
    s.main(lambda: run(a))
