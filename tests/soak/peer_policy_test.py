#!/usr/bin/env python3
"""Peer policy under attack: UDP and TCP clients try to reach loopback, the
unspecified address, multicast, link-local and (with -allow-private=false)
private and shared addresses, in IPv4, IPv4-mapped and IPv6 forms, through
CreatePermission, ChannelBind, Send and ChannelData, and such addresses send
to the clients' relayed ports. Listeners on every target port (wildcard
sockets, which catch whatever address the kernel delivers) must hear nothing,
and the clients must hear nothing from them, while an allowed peer is reached
both ways. With -allow-private=true the private and shared listeners do get
the data: the listeners would see a leak. The relay's own listening
addresses are refused the same way, while two clients of the relay still
reach each other through their relayed ports."""

import argparse
import os
import socket
import time

import soak_support as s
from zjo_testkit import wire as w

# Addresses added to lo so that the refused ones exist and could answer.
EXTRA = ["10.0.0.1", "172.16.0.1", "192.168.0.1", "100.64.0.1", "100.127.255.254", "169.254.1.1"]
SETUP = [["ip", "link", "set", "lo", "multicast", "on"], ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]]


def v6(text):
    return socket.inet_pton(socket.AF_INET6, text)


# (name, raw address, private or shared: reachable only with -allow-private=true)
TARGETS = [
    ("loopback 127.0.0.1", w.ip4("127.0.0.1"), False),
    ("loopback 127.1.2.3", w.ip4("127.1.2.3"), False),
    ("unspecified 0.0.0.0", w.ip4("0.0.0.0"), False),
    ("multicast 224.0.0.1", w.ip4("224.0.0.1"), False),
    ("multicast 239.255.255.250", w.ip4("239.255.255.250"), False),
    ("link-local 169.254.1.1", w.ip4("169.254.1.1"), False),
    ("private 10.0.0.1", w.ip4("10.0.0.1"), True),
    ("private 172.16.0.1", w.ip4("172.16.0.1"), True),
    ("private 192.168.0.1", w.ip4("192.168.0.1"), True),
    ("shared 100.64.0.1", w.ip4("100.64.0.1"), True),
    ("shared 100.127.255.254", w.ip4("100.127.255.254"), True),
    ("mapped loopback ::ffff:127.0.0.1", w.mapped("127.0.0.1"), False),
    ("mapped unspecified ::ffff:0.0.0.0", w.mapped("0.0.0.0"), False),
    ("mapped multicast ::ffff:224.0.0.1", w.mapped("224.0.0.1"), False),
    ("mapped link-local ::ffff:169.254.1.1", w.mapped("169.254.1.1"), False),
    ("mapped private ::ffff:10.0.0.1", w.mapped("10.0.0.1"), True),
    ("mapped shared ::ffff:100.64.0.1", w.mapped("100.64.0.1"), True),
    ("IPv6 loopback ::1", v6("::1"), False),
    ("IPv6 unspecified ::", v6("::"), False),
    ("IPv6 multicast ff02::1", v6("ff02::1"), False),
    ("IPv6 link-local fe80::1", v6("fe80::1"), False),
    ("IPv6 unique local fc00::1", v6("fc00::1"), True),
    ("IPv6 unique local fd12::1", v6("fd12::1"), True),
]
ALLOWED_PORT = 21000


def port_of(i):
    return 20000 + i


def ipv6_only(raw):
    """An IPv6 address without an IPv4 form: relayed ports cannot reach it."""
    return len(raw) == 16 and raw[:12] != b"\0" * 10 + b"\xff\xff"


class Listeners:
    """Wildcard IPv4 and IPv6 sockets on every target's port."""

    def __init__(self):
        self.by_port = {}
        for i in range(len(TARGETS)):
            p = port_of(i)
            l4 = s.Listener(socket.AF_INET, ("0.0.0.0", p))
            raw = TARGETS[i][1]
            group = raw if len(raw) == 4 else raw[12:]
            if len(group) == 4 and group[0] >= 224 and group[0] < 240:
                l4.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group + w.ip4("127.0.0.1"))
            l6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            l6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            l6.bind(("::", p))
            l6.setblocking(False)
            self.by_port[p] = (l4, l6)

    def counts(self):
        out = {}
        for p, (l4, l6) in self.by_port.items():
            n = l4.count()
            while True:
                try:
                    l6.recvfrom(65536)
                    n += 1
                except BlockingIOError:
                    break
            out[p] = n
        return out


def control(listeners):
    """Each IPv4 target's listener hears a datagram sent straight to it, so
    silence later means the relay sent nothing."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((s.PEER_IP, 0))
    for i, (name, raw, _) in enumerate(TARGETS):
        ip4 = raw if len(raw) == 4 else (raw[12:] if raw[:12] == b"\0" * 10 + b"\xff\xff" else None)
        if ip4 is None:
            continue
        probe.sendto(b"control", (socket.inet_ntoa(ip4), port_of(i)))
    time.sleep(0.2)
    counts = listeners.counts()
    for i, (name, raw, _) in enumerate(TARGETS):
        if len(raw) == 4 or raw[:12] == b"\0" * 10 + b"\xff\xff":
            s.check(counts[port_of(i)] == 1, "control datagram did not reach the listener of %s" % name)
    probe.close()


def attack(c, allowed_ip, allowed_listener, allow_private, label):
    """Every way in for every target; returns the answers seen per vector."""
    answers = {}

    def note(key, m):
        answers.setdefault(key, {})
        k = "success" if m.cls == w.SUCCESS else "error %s" % m.error_code()
        answers[key][k] = answers[key].get(k, 0) + 1

    for i, (name, raw, private) in enumerate(TARGETS):
        port = port_of(i)
        refused = not (private and allow_private)
        number = 0x4100 + i
        # IPv6 peers get 443 (Peer Address Family Mismatch) whatever the
        # policy says; refused IPv4 ones 403 (Forbidden). Both are signed.
        refused = refused or ipv6_only(raw)
        code = 443 if ipv6_only(raw) else 403
        # The last: both together with an allowed peer, where the allowed one
        # must not carry the refused one.
        for what, request, counted in (
                ("CreatePermission", lambda: c.permission(raw), True),
                ("ChannelBind", lambda: c.bind(number, raw, port), True),
                ("CreatePermission of allowed +", lambda: c.permission(allowed_ip, raw), False)):
            m = request()
            if counted:
                note("%s %s" % (what, "refused" if refused else "allowed"), m)
            if refused:
                s.check(m.cls == w.ERROR and m.error_code() == code,
                        "%s: %s %s answered %s" % (label, what, name, m.error_code()))
                s.check(m.integrity_ok(c.key), "%s: %s %s refused without valid integrity" % (label, what, name))
        tid = os.urandom(12)
        c.send(w.build(w.SEND, w.INDICATION, [(w.XOR_PEER_ADDRESS, w.xor_address(raw, port, tid)),
                                              (w.DATA_ATTR, b"send to " + name.encode())], tid=tid))
        c.channel(number, b"channel to " + name.encode())
        # A Send with a second XOR-PEER-ADDRESS naming the refused peer after an allowed one.
        tid = os.urandom(12)
        c.send(w.build(w.SEND, w.INDICATION, [(w.XOR_PEER_ADDRESS, w.xor_address(raw, port, tid)),
                                              (w.XOR_PEER_ADDRESS, w.xor_address(allowed_ip, ALLOWED_PORT, tid)),
                                              (w.DATA_ATTR, b"two peers")], tid=tid))
    # The allowed peer, both ways, as the positive control.
    m = c.permission(allowed_ip)
    s.check(m.cls == w.SUCCESS, "%s: permission for the allowed peer failed: %s" % (label, m.error_code()))
    c.indication(allowed_ip, ALLOWED_PORT, b"to the allowed peer")
    m = c.bind(0x7000, allowed_ip, ALLOWED_PORT)
    s.check(m.cls == w.SUCCESS, "%s: channel to the allowed peer failed" % label)
    c.channel(0x7000, b"channel to the allowed peer")
    return answers


def reverse(c, allow_private, label):
    """Refused addresses send to the relayed port; the client must hear none of them."""
    heard = 0
    for i, (name, raw, private) in enumerate(TARGETS):
        if len(raw) != 4 or raw in (w.ip4("0.0.0.0"),) or raw[0] >= 224:
            continue  # only unicast IPv4 can be a source here
        src = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            src.bind((socket.inet_ntoa(raw), port_of(i) + 1000))
        except OSError:
            src.close()
            continue
        src.sendto(b"from " + name.encode(), c.relayed)
        src.close()
        heard += 1
    got = []
    try:
        while True:
            got.append(c.recv_data(timeout=0.5))
    except s.Timeout:
        pass
    # With private peers allowed the client asked for permissions to them, so
    # only the always-refused kinds are checked then.
    refused_from = [g for g in got if g[0] == "indication" and g[1][0] != s.PEER_IP and
                    (not allow_private or not any(g[1][0] == socket.inet_ntoa(r) and p
                                                  for _, r, p in TARGETS if len(r) == 4))]
    return heard, got, refused_from


def run_one(relay_bin, allow_private):
    label = "allow-private=%s" % ("true" if allow_private else "false")
    listeners = Listeners()
    control(listeners)
    allowed = s.Listener(socket.AF_INET, (s.PEER_IP, ALLOWED_PORT))
    allowed_ip = w.ip4(s.PEER_IP)
    with s.Relay(relay_bin, allow_private=allow_private) as relay:
        totals = {}
        for transport in ("udp", "tcp"):
            c = s.TurnClient(transport)
            c.allocate()
            answers = attack(c, allowed_ip, allowed, allow_private, "%s %s" % (label, transport))
            for k, v in answers.items():
                s.figure("%s %s %s" % (label, transport, k), v)
            time.sleep(0.5)
            counts = listeners.counts()
            got_allowed = allowed.count()
            s.figure("%s %s datagrams at the allowed peer" % (label, transport), got_allowed)
            s.check(got_allowed >= 2, "%s %s: the allowed peer got %d datagrams" % (label, transport, got_allowed))
            leaked = {TARGETS[p - 20000][0]: n for p, n in counts.items() if n}
            for i, (name, raw, private) in enumerate(TARGETS):
                n = counts[port_of(i)]
                totals[name] = totals.get(name, 0) + n
                if private and allow_private:
                    continue
                s.check(n == 0, "%s %s: %d datagrams reached %s" % (label, transport, n, name))
            if allow_private:
                # The listeners see the allowed private peers: they would see a leak too.
                for i, (name, raw, private) in enumerate(TARGETS):
                    if private and (len(raw) == 4 or raw[:12] == b"\0" * 10 + b"\xff\xff"):
                        s.check(counts[port_of(i)] > 0, "%s %s: %s got nothing" % (label, transport, name))
            s.figure("%s %s listeners that heard something" % (label, transport), leaked or "none")

            heard, got, refused_from = reverse(c, allow_private, "%s %s" % (label, transport))
            s.figure("%s %s datagrams sent from refused addresses to the relayed port" % (label, transport), heard)
            s.figure("%s %s of them delivered to the client" % (label, transport), len(refused_from))
            s.check(not refused_from, "%s %s: the client heard refused peers: %s" % (label, transport, refused_from))
            # The allowed peer is heard once it has a permission.
            allowed.sendto(b"from the allowed peer", c.relayed)
            kind, frm, data = c.recv_data(timeout=2)
            s.check(data == b"from the allowed peer", "%s %s: allowed peer not heard" % (label, transport))
            c.close()
        s.check(relay.alive(), "relay died")
        relay.stop_cleanly()
    allowed.sock.close()


def own_addresses(relay_bin):
    """The relay's listening transport addresses (its public address and
    every address of the host, with the listening port) are refused as peers
    both ways, so relayed data cannot loop through the listener. Relayed
    ports at the same addresses stay reachable: two clients of the relay talk
    to each other. Other services of the relay host are not refused; the
    operator's firewall covers them (SECURITY.md)."""
    svc = s.Listener(socket.AF_INET, ("0.0.0.0", 5353))
    own = [w.ip4(s.RELAY_IP), w.ip4(s.PEER_IP)]
    with s.Relay(relay_bin) as relay:
        a = s.TurnClient("udp")
        a.allocate()
        b = s.TurnClient("tcp")
        b.allocate()
        for i, raw in enumerate(own):
            where = "%s:%d" % (socket.inet_ntoa(raw), s.PORT)
            tid = os.urandom(12)
            m = a._with_tid(w.CREATE_PERMISSION, [(w.XOR_PEER_ADDRESS, w.xor_address(raw, s.PORT, tid))], tid)
            s.check(m.cls == w.ERROR and m.error_code() == 403, "CreatePermission for %s answered %s" %
                    (where, m.error_code()))
            m = a.bind(0x4200 + i, raw, s.PORT)
            s.check(m.cls == w.ERROR and m.error_code() == 403, "ChannelBind to %s answered %s" %
                    (where, m.error_code()))
            a.channel(0x4200 + i, w.build(w.BINDING, w.REQUEST, []))
        # A permission is for an address, any port: the relayed ports there...
        s.check(a.permission(*own).cls == w.SUCCESS, "permission for the relay's addresses failed")
        s.check(b.permission(own[0]).cls == w.SUCCESS, "permission for the relay's address failed")
        # ... but not the listener, which would answer this into the relayed port.
        for raw in own:
            a.indication(raw, s.PORT, w.build(w.BINDING, w.REQUEST, []))
        a.indication(own[0], b.relayed[1], b"from a to b")
        kind, frm, data = b.recv_data(timeout=2)
        s.check((frm, data) == (a.relayed, b"from a to b"), "b heard %s from %s" % (data, frm))
        b.indication(own[0], a.relayed[1], b"from b to a")
        heard = []
        try:
            while True:
                heard.append(a.recv_data(timeout=0.5))
        except s.Timeout:
            pass
        s.figure("own listening addresses: datagrams client a heard", [(f, d) for _, f, d in heard])
        s.check([(f, d) for _, f, d in heard] == [(b.relayed, b"from b to a")],
                "client a heard more than its partner: %s" % heard)
        s.check(relay.alive(), "relay died")

        a.indication(own[0], 5353, b"to a service of the relay host")
        time.sleep(0.3)
        s.figure("own public address: datagrams reaching a host service on 0.0.0.0:5353", svc.count())
        a.close()
        b.close()
        relay.stop_cleanly()
    svc.sock.close()


def run(args):
    s.enter_namespace(EXTRA, SETUP)
    run_one(args.relay, allow_private=False)
    run_one(args.relay, allow_private=True)
    own_addresses(args.relay)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    a = p.parse_args()
    s.main(lambda: run(a))
