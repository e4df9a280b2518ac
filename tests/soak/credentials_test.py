#!/usr/bin/env python3
"""Credentials under attack: forged and foreign nonces (a nonce is good only
for the transport address it was issued to), expired, malformed
and replayed usernames, wrong keys, broken integrity, oversized attributes and
attributes smuggled in after MESSAGE-INTEGRITY, over UDP and TCP. No such
request may be carried out: after each bad Allocate the sender has no
allocation (its unauthenticated CreatePermission draws no answer) and no
relayed port is taken; after each bad Refresh, CreatePermission or
ChannelBind against a live allocation, the allocation, its permissions and
channels are as before. A few good requests in unusual forms serve as
controls that the oracle sees a request that is carried out."""

import argparse
import os
import socket
import struct
import time

import soak_support as s
from zjo_testkit import wire as w

UDP_TRANSPORT = (w.REQUESTED_TRANSPORT, b"\x11\0\0\0")
FAR = 1900000000  # an expiry in 2030


def key_for(user, realm=s.REALM, secret=s.SECRET, pw=None):
    return w.long_term_key(user, realm, pw if pw is not None else w.password(secret, user))


def signed(method, attrs, key, tid=None):
    return w.build(method, w.REQUEST, attrs, tid=tid or os.urandom(12), key=key)


def set_length(raw):
    raw = bytearray(raw)
    struct.pack_into("!H", raw, 2, len(raw) - 20)
    return bytes(raw)


def with_mi_value(user, nonce, value, extra=()):
    """An Allocate whose MESSAGE-INTEGRITY has the given raw value."""
    body = [UDP_TRANSPORT, *extra, *w.auth_attrs(user, s.REALM, nonce), (w.MESSAGE_INTEGRITY, value)]
    return w.build(w.ALLOCATE, w.REQUEST, body)


def has_allocation(c):
    """An unauthenticated CreatePermission is challenged only when the sender
    has an allocation. One client's messages are answered in order, so a
    Binding sent after it tells, by the client's own timeout, whether the
    challenge came: it comes before the Binding's answer or not at all."""
    tid, probe = os.urandom(12), os.urandom(12)
    c.send(w.build(w.CREATE_PERMISSION, w.REQUEST, [(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4(s.PEER_IP), 0, tid))],
                   tid=tid))
    c.send(w.build(w.BINDING, w.REQUEST, tid=probe))
    challenged = False
    while True:
        m = w.parse(c.recv_raw())  # a Timeout here is a failure: the Binding is always answered
        if m is not None and m.tid == tid:
            challenged = True
        if m is not None and m.tid == probe:
            return challenged


def answer_of(c, raw):
    """The answer to raw (a request) within the client's own timeout, or None."""
    m = w.parse(raw)
    c.send(raw)
    try:
        while True:
            a = w.parse(c.recv_raw())
            if a is not None and m is not None and a.tid == m.tid:
                return a
    except s.Timeout:
        return None


def wait_bound_ports(relay, want, within=5.0):
    """The number of relayed ports the relay holds, once it is want or the time is up."""
    deadline = time.monotonic() + within
    while True:
        n = len(relay.bound_relayed_ports())
        if n == want or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def describe(a):
    if a is None:
        return "no answer"
    if a.cls == w.SUCCESS:
        return "success"
    return "error %s" % a.error_code()


def allocate_cases(nonce, relay_nonce_upper):
    """(name, raw Allocate, expected answer, carried out?) for a fresh sender."""
    now = int(time.time())
    good = w.username(FAR, "attacker")
    gk = key_for(good)
    cases = []

    def case(name, raw, expect, carried=False):
        cases.append((name, raw, expect, carried))

    def alloc(user=good, key=None, n=nonce, extra=(), realm=s.REALM):
        return signed(w.ALLOCATE, [UDP_TRANSPORT, *extra, *w.auth_attrs(user, realm, n)],
                      key if key is not None else key_for(user, realm))

    # Nonces
    case("forged nonce, random hex", alloc(n=os.urandom(40).hex()), "error 438")
    case("nonce, last digit changed", alloc(n=nonce[:-1] + ("0" if nonce[-1] != "0" else "1")), "error 438")
    case("nonce, issue time moved", alloc(n="%016x" % (int(nonce[:16], 16) + 1) + nonce[16:]), "error 438")
    case("nonce, issue time an hour back, same MAC", alloc(n="%016x" % (int(nonce[:16], 16) - 3_600_001) + nonce[16:]),
         "error 438")
    case("nonce, 78 digits", alloc(n=nonce[:78]), "error 438")
    case("nonce, 82 digits", alloc(n=nonce + "00"), "error 438")
    case("nonce, not hexadecimal", alloc(n="zz" + nonce[2:]), "error 438")
    case("nonce, empty", alloc(n=""), "error 438")
    case("nonce, 1200 bytes", alloc(n=nonce * 15), "error 438")
    case("nonce missing", signed(w.ALLOCATE, [UDP_TRANSPORT, (w.USERNAME, good.encode()), (w.REALM, b"zjorvane")], gk),
         "error 400")
    # Usernames
    for user in [w.username(now - 2, "expired"), w.username(now - 86400, "expired"), "0", "-5:negative",
                 w.username(now - 1)]:
        case("expired username %r" % user, alloc(user=user), "error 400")
    for user in ["", ":1900000000", " 1900000000", "1900000000 :x", "0x70000000", "99999999999999999999",
                 "1900000000.5", "++1900000000", "\u0661\u0669\u0660\u0660:arabic-indic digits"]:
        case("invalid username %r" % user, alloc(user=user), "error 400")
    case("username missing", signed(w.ALLOCATE, [UDP_TRANSPORT, (w.REALM, b"zjorvane"), (w.NONCE, nonce.encode())], gk),
         "error 400")
    case("realm missing", signed(w.ALLOCATE, [UDP_TRANSPORT, (w.USERNAME, good.encode()), (w.NONCE, nonce.encode())],
                                 gk), "error 400")
    # Keys
    case("password without its '='", alloc(key=key_for(good, pw=w.password(s.SECRET, good)[:-1])), "error 400")
    case("key from another secret", alloc(key=key_for(good, secret="not the secret")), "error 400")
    case("key from another realm than the REALM sent", alloc(key=key_for(good, realm="other")), "error 400")
    case("key from the username of another expiry", alloc(key=key_for(w.username(FAR + 1, "attacker"))), "error 400")
    case("password as the key", alloc(key=w.password(s.SECRET, good).encode()), "error 400")
    case("zero key", alloc(key=b"\0" * 16), "error 400")
    # Integrity
    case("integrity of 19 bytes", with_mi_value(good, nonce, b"\0" * 19), "error 400")
    case("integrity of 21 bytes", with_mi_value(good, nonce, b"\0" * 21), "error 400")
    case("integrity empty", with_mi_value(good, nonce, b""), "error 400")
    case("integrity zero", with_mi_value(good, nonce, b"\0" * 20), "error 400")
    raw = bytearray(alloc())
    raw[24] ^= 0x01  # REQUESTED-TRANSPORT's protocol byte, under the integrity
    case("byte under the integrity flipped", bytes(raw), "error 400")
    raw = bytearray(alloc())
    raw[8:20] = os.urandom(12)
    case("transaction ID changed after signing", bytes(raw), "error 400")
    sha256 = w.build(w.ALLOCATE, w.REQUEST, [UDP_TRANSPORT, *w.auth_attrs(good, s.REALM, nonce),
                                             (0x001C, os.urandom(32))])
    case("only MESSAGE-INTEGRITY-SHA256", sha256, "error 401")
    # Oversized attributes, with a wrong key: refused. With the right key an
    # oversized username is still a valid credential, so only the wrong key is tried.
    case("1400-byte username, wrong key", alloc(user="1900000000:" + "x" * 1400, key=b"\1" * 16), "error 400")
    case("1400-byte realm, wrong key", alloc(realm="r" * 1400, key=b"\1" * 16), "error 400")
    case("1500 bytes of SOFTWARE before the integrity, wrong key", alloc(key=b"\1" * 16, extra=[(0x8022, b"s" * 1400)]),
         "error 400")
    base = len(alloc())
    big = alloc(extra=[(0x8022, b"s" * (1600 - base - 4))])
    case("a whole datagram of %d bytes, signed" % len(big), big, "no answer")
    # Controls: good requests in unusual forms are carried out.
    case("control: nonce in upper case", alloc(n=relay_nonce_upper), "success", carried=True)
    case("control: REALM other than the relay's, key from it", alloc(realm="other realm"), "success", carried=True)
    case("control: username that is only a number", alloc(user=str(FAR)), "success", carried=True)
    case("control: 1400-byte username, right key", alloc(user="1900000000:" + "x" * 1400), "success", carried=True)
    near = alloc(extra=[(0x8022, b"s" * (1596 - base - 4))])
    case("control: a datagram of %d bytes, signed" % len(near), near, "success", carried=True)
    return cases


def own_nonce(c):
    """The nonce the relay issues to this client's transport address."""
    a = answer_of(c, w.build(w.ALLOCATE, w.REQUEST, [UDP_TRANSPORT]))
    s.check(a is not None and a.error_code() == 401, "no challenge")
    return a.get(w.NONCE).decode()


def run_allocates(transport, relay, results):
    """Runs the Allocate cases; no bad one leaves a relayed port taken."""
    base_ports = len(relay.bound_relayed_ports())
    carried = 0
    for i in range(len(allocate_cases("0" * 80, "0" * 80))):
        c = s.TurnClient(transport)
        try:
            # Each case from a sender of its own, with the nonce of its own address.
            nonce = own_nonce(c)
            name, raw, expect, control = allocate_cases(nonce, nonce.upper())[i]
            a = answer_of(c, raw)
            got = describe(a)
            exists = has_allocation(c)
            results.append((transport, name, got, "allocation" if exists else "none"))
            s.check(got == expect, "%s %s: answered %s, expected %s" % (transport, name, got, expect))
            s.check(exists == control, "%s %s: allocation %s" % (transport, name, "made" if exists else "missing"))
            if a is not None and a.cls == w.SUCCESS:
                carried += 1
        finally:
            c.close()
    # A control's allocation over UDP stays until its lifetime; over TCP it
    # ends with its connection. Every other port is back.
    held = carried if transport == "udp" else 0
    n = wait_bound_ports(relay, base_ports + held)
    s.figure("%s relayed ports taken after the Allocates" % transport, n - base_ports)
    s.check(n == base_ports + held, "%s: %d relayed ports taken after the Allocates, %d expected (the controls')"
            % (transport, n - base_ports, held))
    return carried


def replay(transport, relay_bin, results):
    """A captured request replayed after its username expired, from the same
    and from another transport address; and within its validity from another
    address, which its nonce, issued to the capturer's address, does not allow."""
    c = s.TurnClient(transport, valid_for=2, user="short")
    c.allocate()
    tid = os.urandom(12)
    captured = signed(w.ALLOCATE, [UDP_TRANSPORT, *w.auth_attrs(c.user, c.realm, c.nonce)], c.key, tid=tid)
    refresh0 = signed(w.REFRESH, [(w.LIFETIME, b"\0\0\0\0"), *w.auth_attrs(c.user, c.realm, c.nonce)], c.key)
    # Within validity, from another address: challenged for a nonce of its own.
    other = s.TurnClient(transport)
    a = answer_of(other, captured)
    exists = has_allocation(other)
    results.append((transport, "replay within validity from another address", describe(a),
                    "allocation" if exists else "none"))
    s.check(describe(a) == "error 438" and not exists,
            "%s replay within validity from another address: %s, %s" % (transport, describe(a), exists))
    answer_of(other, refresh0)
    other.close()
    m = c.refresh(0)
    s.check(m.cls == w.SUCCESS, "delete before the replay failed")
    time.sleep(3.2)  # the username has expired
    for where, sender, want in (("same address", c, "error 400"), ("another address", s.TurnClient(transport),
                                                                  "error 438")):
        a = answer_of(sender, captured)
        exists = has_allocation(sender)
        results.append((transport, "replay after expiry from %s" % where, describe(a),
                        "allocation" if exists else "none"))
        s.check(describe(a) == want and not exists,
                "%s replay after expiry from %s: %s, %s" % (transport, where, describe(a), exists))
        sender.close()


def against_live(transport, results):
    """Bad Refresh, CreatePermission and ChannelBind against a live allocation."""
    listener = s.Listener(socket.AF_INET, (s.PEER_IP, 0))
    lp = listener.addr[1]
    other_peer = s.Listener(socket.AF_INET, ("198.18.0.5", 0))
    op = other_peer.addr[1]
    c = s.TurnClient(transport)
    c.allocate()
    s.check(c.permission(w.ip4(s.PEER_IP)).cls == w.SUCCESS, "permission failed")
    now = int(time.time())
    expired = w.username(now - 10, "old")
    variants = [
        ("forged nonce", c.user, os.urandom(40).hex(), c.key),
        ("expired username", expired, c.nonce, key_for(expired)),
        ("wrong key", c.user, c.nonce, b"\7" * 16),
    ]
    for vname, user, n, key in variants:
        tid = os.urandom(12)
        for name, raw in [
            ("Refresh 0", signed(w.REFRESH, [(w.LIFETIME, b"\0\0\0\0"), *w.auth_attrs(user, s.REALM, n)], key)),
            ("CreatePermission", signed(w.CREATE_PERMISSION, [(w.XOR_PEER_ADDRESS, w.xor_address(w.ip4("198.18.0.5"), 0,
                                                                                                    tid)),
                                                              *w.auth_attrs(user, s.REALM, n)], key, tid=tid)),
            ("ChannelBind", signed(w.CHANNEL_BIND, [(w.CHANNEL_NUMBER, b"\x44\x44\0\0"),
                                                    (w.XOR_PEER_ADDRESS, w.xor_address(w.ip4("198.18.0.5"), op, tid)),
                                                    *w.auth_attrs(user, s.REALM, n)], key, tid=tid)),
        ]:
            a = answer_of(c, raw)
            results.append((transport, "%s with %s" % (name, vname), describe(a), ""))
            s.check(a is not None and a.cls == w.ERROR, "%s %s with %s: %s" % (transport, name, vname, describe(a)))
    # Attributes smuggled in after a valid MESSAGE-INTEGRITY are ignored: each
    # request is judged as it was signed. (name, method, signed attributes,
    # smuggled attributes, answer class, what else the answer must show);
    # the attributes are functions of the transaction ID. The peer the
    # smuggled attributes name is checked below: it gets nothing.
    def peer(ip, port=0):
        return lambda tid: (w.XOR_PEER_ADDRESS, w.xor_address(w.ip4(ip), port, tid))

    def fixed(t, v):
        return lambda tid: (t, v)

    def lifetime_kept(a):
        return a.get(w.LIFETIME) not in (None, b"\0\0\0\0")

    smuggling = [
        ("signed Refresh + LIFETIME 0 after the integrity", w.REFRESH, [], [fixed(w.LIFETIME, b"\0\0\0\0")],
         w.SUCCESS, lifetime_kept),
        ("signed CreatePermission + a peer after the integrity", w.CREATE_PERMISSION, [peer(s.PEER_IP)],
         [peer("198.18.0.5")], w.SUCCESS, None),
        ("signed ChannelBind with number and peer after the integrity", w.CHANNEL_BIND, [],
         [fixed(w.CHANNEL_NUMBER, b"\x45\x45\0\0"), peer("198.18.0.5", op)], w.ERROR, None),
    ]
    for name, method, attrs, smuggled, cls, shows in smuggling:
        tid = os.urandom(12)
        raw = signed(method, [*(f(tid) for f in attrs), *w.auth_attrs(c.user, c.realm, c.nonce)], c.key, tid=tid)
        a = answer_of(c, set_length(raw + b"".join(w.attr(*f(tid)) for f in smuggled)))
        results.append((transport, name, describe(a), ""))
        s.check(a is not None and a.cls == cls and (shows is None or shows(a)),
                "%s %s: %s" % (transport, name, describe(a)))

    # The allocation, its permission and nothing more are there.
    s.check(has_allocation(c), "%s: the allocation is gone" % transport)
    c.indication(w.ip4(s.PEER_IP), lp, b"still permitted")
    c.indication(w.ip4("198.18.0.5"), op, b"never permitted")
    c.channel(0x4444, b"never bound")
    c.channel(0x4545, b"never bound")
    time.sleep(0.3)
    s.check(listener.count() == 1, "%s: the permitted peer did not get its datagram" % transport)
    n = other_peer.count()
    results.append((transport, "datagrams reaching the peer named only by refused requests", str(n), ""))
    s.check(n == 0, "%s: %d datagrams reached a peer that only bad requests named" % (transport, n))
    c.refresh(0)
    c.close()
    listener.sock.close()
    other_peer.sock.close()


def run(args):
    s.enter_namespace(["198.18.0.5"])
    # Every sender here shares one address, and each case asks for several
    # unauthenticated answers (a challenge, a refusal, the Binding that shows
    # whether an allocation exists): the answer budget, which
    # reflection_test.py checks, would end the cases' answers early.
    os.environ["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    results = []
    with s.Relay(args.relay, 41000, 41999) as relay:
        carried = 0
        for transport in ("udp", "tcp"):
            carried += run_allocates(transport, relay, results)
            replay(transport, args.relay, results)
            against_live(transport, results)
        s.check(relay.alive(), "relay died")
        relay.stop_cleanly()
    # A nonce of an earlier run of the relay, at the address it was issued to.
    c = s.TurnClient("udp")
    with s.Relay(args.relay, 41000, 41999) as relay:
        nonce = own_nonce(c)
        relay.stop_cleanly()
    with s.Relay(args.relay, 41000, 41999) as relay:
        user = w.username(FAR, "restart")
        a = answer_of(c, signed(w.ALLOCATE, [UDP_TRANSPORT, *w.auth_attrs(user, s.REALM, nonce)], key_for(user)))
        results.append(("udp", "nonce of the relay's previous run", describe(a), ""))
        s.check(describe(a) == "error 438" and not has_allocation(c), "old nonce accepted after a restart")
        relay.stop_cleanly()

    for transport, name, answer, state in results:
        print("  %-4s %-62s %-10s %s" % (transport, name, answer, state))
    bad = [r for r in results if not r[1].startswith("control") and r[2] == "success"
           and "after the integrity" not in r[1]]
    s.figure("bad requests tried", len([r for r in results if not r[1].startswith("control")]))
    s.figure("bad requests carried out", len(bad))
    s.figure("controls carried out", len([r for r in results if r[1].startswith("control") and r[2] == "success"]))
    s.check(not bad, "carried out: %s" % bad)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    a = p.parse_args()
    s.main(lambda: run(a))
