#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_engine: signed sessions of Allocate,
CreatePermission, ChannelBind, Refresh, Send and ChannelData, peer datagrams,
clock steps and the usual refusals, in the record format fuzz_engine.cpp
reads. The secret, realm, nonce key and clock are the harness's own, and the
transaction IDs come from a random source seeded with each seed's name, so
that every run writes the same files."""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "python"))
from zjo_testkit import wire as w  # noqa: E402

SECRET = "fuzz shared secret"
REALM = "zjorvane"
NONCE_KEY = bytes(range(64))
START_MS = 1798156800000
EXPIRY = 1900000000  # 2030

SIGN, FRESH, TCP = 0x08, 0x10, 0x80
CLIENT, PEER, CLOCK, GONE, RELAY_FAILED = 0, 4, 5, 6, 7


rng = random.Random()


def new_tid():
    return rng.randbytes(12)


def build(method, cls, attrs=(), tid=None, key=None):
    return w.build(method, cls, attrs, tid=tid if tid is not None else new_tid(), key=key)


def record(op, payload, client=0):
    return bytes([op | (client << 5)]) + struct.pack("!H", len(payload)) + payload


class Session:
    def __init__(self, client=0, tcp=False, user=None, now_ms=START_MS):
        self.client = client
        self.tcp = tcp
        self.user = user or w.username(EXPIRY, "fuzz")
        self.key = w.long_term_key(self.user, REALM, w.password(SECRET, self.user))
        # The harness's client i is at 198.51.100.(10+i):(40000+i), on its UDP entrance.
        self.nonce = w.nonce(NONCE_KEY, now_ms, bytes([198, 51, 100, 10 + client]), 40000 + client)
        self.out = b""

    def raw(self, op, payload):
        self.out += record(op, payload, self.client)

    def send(self, message, flags=SIGN | FRESH):
        self.raw(CLIENT | flags | (TCP if self.tcp else 0), message)

    def request(self, method, attrs, key=True, tid=None):
        a = list(attrs) + w.auth_attrs(self.user, REALM, self.nonce)
        self.send(build(method, w.REQUEST, a, tid=tid, key=self.key if key else None))

    def allocate(self, extra=()):
        self.send(build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]), 0)
        self.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0"), *extra])

    def permission(self, *peers):
        tid = new_tid()
        self.request(w.CREATE_PERMISSION, [(w.XOR_PEER_ADDRESS, w.xor_address(ip, 0, tid)) for ip in peers], tid=tid)

    def bind(self, number, ip, port):
        tid = new_tid()
        self.request(w.CHANNEL_BIND, [(w.CHANNEL_NUMBER, struct.pack("!HH", number, 0)),
                                      (w.XOR_PEER_ADDRESS, w.xor_address(ip, port, tid))], tid=tid)

    def indication(self, ip, port, data):
        tid = new_tid()
        self.send(build(w.SEND, w.INDICATION, [(w.XOR_PEER_ADDRESS, w.xor_address(ip, port, tid)),
                                                 (w.DATA_ATTR, data)], tid=tid), 0)

    def channel(self, number, data):
        self.send(w.channel_data(number, data, padded=self.tcp), 0)

    def refresh(self, lifetime):
        self.request(w.REFRESH, [(w.LIFETIME, struct.pack("!I", lifetime))])

    def peer(self, index, ip, port, data):
        self.raw(PEER, bytes([index, 1 if len(ip) == 16 else 0]) + struct.pack("!H", port) + ip + data)

    def clock(self, seconds):
        self.raw(CLOCK, struct.pack("!H", seconds))


def full(tcp):
    s = Session(tcp=tcp)
    peer = w.ip4("203.0.113.7")
    s.allocate()
    s.permission(peer, w.ip4("198.51.100.200"))
    s.bind(0x4000, peer, 5000)
    s.indication(peer, 5000, b"hello peer")
    s.channel(0x4000, b"channel data")
    s.peer(0, peer, 5000, b"back on the channel")
    s.peer(0, peer, 6000, b"back as a data indication")
    s.peer(0, w.ip4("203.0.113.8"), 5000, b"no permission")
    s.refresh(600)
    s.clock(400)
    s.peer(0, peer, 6000, b"permission expired")
    s.bind(0x4000, peer, 5000)
    s.refresh(0)
    return s.out


def refused_peers():
    s = Session()
    s.allocate()
    for ip in ["127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1", "10.0.0.1", "172.16.0.1", "192.168.1.1",
               "100.64.0.1"]:
        s.permission(w.ip4(ip))
        s.bind(0x4001, w.ip4(ip), 9)
        s.indication(w.ip4(ip), 9, b"x")
        s.peer(0, w.ip4(ip), 9, b"from a refused peer")
    for ip in [w.mapped("127.0.0.1"), w.mapped("10.0.0.1"), b"\0" * 15 + b"\1", b"\0" * 16,
               b"\xff\x02" + b"\0" * 13 + b"\1", b"\xfe\x80" + b"\0" * 13 + b"\1", b"\xfd" + b"\0" * 15]:
        s.permission(ip)
        s.bind(0x4002, ip, 9)
        s.peer(0, ip, 9, b"from a refused peer")
    s.permission(w.ip4("203.0.113.9"), w.ip4("10.1.2.3"))
    s.channel(0x4001, b"unbound")
    return s.out


def own_addresses():
    # The relay's listening address (the harness's 192.0.2.1:3478) is no
    # peer, its relayed ports are; IPv6 peers and address families are refused.
    s = Session()
    s.allocate([(w.REQUESTED_ADDRESS_FAMILY, b"\x01\0\0\0")])
    own = w.ip4("192.0.2.1")
    tid = new_tid()
    s.request(w.CREATE_PERMISSION, [(w.XOR_PEER_ADDRESS, w.xor_address(own, 3478, tid))], tid=tid)
    s.bind(0x4003, own, 3478)
    s.permission(own)
    s.indication(own, 3478, b"to the listener")
    s.indication(own, 49170, b"to another relayed port")
    s.peer(0, own, 3478, b"from the listener")
    s.peer(0, own, 49170, b"from another relayed port")
    v6 = b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\7"
    s.permission(w.ip4("203.0.113.9"), v6)
    s.bind(0x4004, v6, 9)
    s.indication(v6, 9, b"to an IPv6 peer")
    other = Session(client=1)
    other.allocate([(w.REQUESTED_ADDRESS_FAMILY, b"\x02\0\0\0")])
    other.allocate([(w.EVEN_PORT, b"\x80")])
    return s.out + other.out


def allocate_variants():
    s = Session()
    s.allocate([(w.EVEN_PORT, b"\x80")])
    s.refresh(0)
    s.allocate([(w.LIFETIME, struct.pack("!I", 0))])
    s.allocate([(w.DONT_FRAGMENT, b"")])
    s.allocate([(w.EVEN_PORT, b"\0"), (w.RESERVATION_TOKEN, b"abcdefgh")])
    s.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x06\0\0\0"), (w.LIFETIME, struct.pack("!I", 30))])
    s.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])  # again, another transaction: 437
    s.clock(31)
    s.request(w.ALLOCATE, [(w.REQUESTED_TRANSPORT, b"\x99\0\0\0")])
    s.request(w.ALLOCATE, [])
    return s.out


def bad_credentials():
    s = Session()
    s.allocate()
    expired = Session(user=w.username(1700000000, "old"))
    expired.request(w.REFRESH, [(w.LIFETIME, struct.pack("!I", 600))])
    invalid = Session(user="never:x")
    invalid.request(w.REFRESH, [])
    s.out += expired.out + invalid.out
    s.send(build(w.REFRESH, w.REQUEST, w.auth_attrs(s.user, REALM, s.nonce), key=b"\0" * 16), FRESH)
    s.send(build(w.REFRESH, w.REQUEST, [(w.USERNAME, s.user.encode()), (w.REALM, REALM.encode())], key=s.key))
    s.send(build(w.REFRESH, w.REQUEST, w.auth_attrs(s.user, REALM, "00" * 40), key=s.key), SIGN)
    s.clock(7300)
    s.request(w.REFRESH, [])  # the old nonce is stale by now
    s.send(build(w.BINDING, w.REQUEST, []), 0)
    s.send(build(w.DATA, w.INDICATION, []), 0)
    s.send(build(w.ALLOCATE, w.SUCCESS, []), 0)
    return s.out


def two_clients_tcp_and_udp():
    a, b = Session(client=1), Session(client=2, tcp=True)
    a.allocate()
    b.allocate()
    peer = w.ip4("203.0.113.20")
    a.bind(0x7FFF, peer, 1)
    b.bind(0x4000, peer, 1)
    b.channel(0x4000, b"x" * 100)
    b.raw(GONE, b"")
    a.raw(RELAY_FAILED, b"\0")
    a.channel(0x7FFF, b"after the relay failed")
    return a.out + b.out


def tcp_pieces():
    # One Allocate cut in three pieces, then 20 bytes that are not TURN.
    s = Session(tcp=True)
    msg = build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
    for piece in (msg[:3], msg[3:21], msg[21:]):
        s.raw(CLIENT | TCP, piece)
    s.raw(CLIENT | TCP, b"\x80" * 20)
    return s.out


def after_integrity():
    # Attributes after MESSAGE-INTEGRITY: a LIFETIME 0 that must not end the
    # allocation, and a peer and channel that must not be installed.
    s = Session()
    s.allocate()
    tid = new_tid()
    signed = build(w.REFRESH, w.REQUEST, w.auth_attrs(s.user, REALM, s.nonce), tid=tid, key=s.key)
    s.send(grow(signed, w.attr(w.LIFETIME, b"\0\0\0\0")), FRESH)
    tid = new_tid()
    signed = build(w.CREATE_PERMISSION, w.REQUEST, [(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4("203.0.113.7"), 0, tid)),
                                                      *w.auth_attrs(s.user, REALM, s.nonce)], tid=tid, key=s.key)
    s.send(grow(signed, w.attr(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4("203.0.113.99"), 0, tid))), FRESH)
    tid = new_tid()
    signed = build(w.CHANNEL_BIND, w.REQUEST, w.auth_attrs(s.user, REALM, s.nonce), tid=tid, key=s.key)
    s.send(grow(signed, w.attr(w.CHANNEL_NUMBER, b"\x40\0\0\0") +
                w.attr(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4("203.0.113.99"), 9, tid))), FRESH)
    s.indication(w.ip4("203.0.113.99"), 9, b"must not leave")
    s.channel(0x4000, b"must not leave")
    return s.out


def grow(message, tail):
    b = bytearray(message + tail)
    struct.pack_into("!H", b, 2, len(b) - 20)
    return bytes(b)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "corpus", "fuzz_engine")
    os.makedirs(out, exist_ok=True)
    seeds = {"session-udp": lambda: full(False), "session-tcp": lambda: full(True), "refused-peers": refused_peers,
             "allocate-variants": allocate_variants, "bad-credentials": bad_credentials,
             "two-clients": two_clients_tcp_and_udp, "tcp-pieces": tcp_pieces,
             "after-integrity": after_integrity, "own-addresses": own_addresses}
    for name, make in seeds.items():
        rng.seed(name)
        with open(os.path.join(out, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
