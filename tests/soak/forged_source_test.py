#!/usr/bin/env python3
"""A holder of one valid credential forges the source of its requests: it
fetches a nonce at its own address, then sends a signed Allocate and
ChannelBind whose source is a UDP echo service (or the relay's own
listening address), and one ChannelData to start the circle. Were the
relay to carry them out, one datagram would circle between the echo and
the relay for the allocation's lifetime. The nonce is good only for the
address it was issued to: the forged requests are challenged (the echo
gets the one 438 and sends it back, which the relay ignores), no
allocation is made and nothing is relayed. From the relay's own address
nothing is answered at all, each datagram counted as own_address. The
checks are exact counts of datagrams; the window they are counted over
only has to be long enough for a circle to show."""

import argparse
import os
import socket
import struct
import time

import soak_support as s
from zjo_testkit import wire as w

METRICS = "127.0.0.1:9643"
WINDOW = 2.0  # seconds the circle is given to show itself


def scrape(wait=0.0):
    return s.scrape_metrics(METRICS, wait)


def relayed(m):
    return int(sum(v for k, v in m.items() if k.startswith("zjo_relay_relayed_datagrams_total")))


def send_forged(src, dst, payload):
    """One UDP datagram with the source address `src`, through a raw socket
    (the namespace is the test's own: the packet never leaves it)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload  # checksum 0: none
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    raw.sendto(ip + udp, (dst[0], 0))
    raw.close()


def attack(forged_source, relay_addr):
    """The attacker's requests from `forged_source`, signed with a nonce
    fetched at the attacker's own address and its valid credential."""
    attacker = s.TurnClient("udp", local_ip=s.ATTACKER_IP)
    tid = os.urandom(12)
    m = attacker.transact(w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")], tid=tid), tid)
    s.check(m.error_code() == 401, "no challenge for the attacker")
    nonce, realm = m.get(w.NONCE).decode(), m.get(w.REALM).decode()
    key = w.long_term_key(attacker.user, realm, w.password(s.SECRET, attacker.user))
    auth = w.auth_attrs(attacker.user, realm, nonce)
    attacker.close()
    echo_ip = w.ip4(forged_source[0])
    send_forged(forged_source, relay_addr,
                w.build(w.ALLOCATE, w.REQUEST, [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0"), *auth],
                        tid=os.urandom(12), key=key))
    time.sleep(0.2)
    tid = os.urandom(12)
    send_forged(forged_source, relay_addr,
                w.build(w.CHANNEL_BIND, w.REQUEST, [(w.CHANNEL_NUMBER, b"\x40\0\0\0"),
                                                    (w.XOR_PEER_ADDRESS, w.xor_address(echo_ip, forged_source[1], tid)),
                                                    *auth], tid=tid, key=key))
    time.sleep(0.2)
    send_forged(forged_source, relay_addr, w.channel_data(0x4000, b"round and round"))


def run(args):
    s.enter_namespace()
    os.environ["ZJO_RELAY_METRICS"] = METRICS
    relay_addr = (s.RELAY_IP, s.PORT)
    with s.Relay(args.relay) as relay:
        before = scrape(wait=10)

        if "echo" in args.parts:
            forged_echo(relay_addr, before)
        if "own" in args.parts:
            forged_own(relay_addr)
        s.check(relay.alive(), "relay died")
        relay.stop_cleanly()


def forged_echo(relay_addr, before):
    """A UDP echo service as the forged source."""
    echo = s.EchoPeer()
    attack(echo.addr, relay_addr)
    time.sleep(WINDOW)
    after = scrape()
    got = echo.received
    echo.close()
    n = relayed(after) - relayed(before)
    s.figure("datagrams relayed after the forged requests from the echo service", n)
    s.figure("datagrams relayed per second over the window", "%.0f" % (n / WINDOW))
    s.figure("datagrams the echo service got", got)
    made = 'zjo_relay_allocations_made_total{transport="udp"}'
    s.figure("allocations made", int(after.get(made, 0) - before.get(made, 0)))
    stale = 'zjo_relay_auth_failures_total{reason="stale_nonce"}'
    s.figure("stale_nonce refusals", int(after.get(stale, 0) - before.get(stale, 0)))
    s.check(n == 0, "%d datagrams relayed for forged requests" % n)
    # The 438 to the Allocate; the ChannelBind and the ChannelData find no allocation and draw nothing.
    s.check(got == 1, "the echo service got %d datagrams, expected the one 438" % got)
    s.check(after.get(stale, 0) - before.get(stale, 0) == 1, "the forged Allocate was not refused for its nonce")


def forged_own(relay_addr):
    """The relay's own listening address as the forged source: nothing is answered."""
    own = 'zjo_relay_datagrams_dropped_total{reason="own_address"}'
    before = scrape()
    for raw in (w.build(w.BINDING, w.REQUEST, []), w.build(w.ALLOCATE, w.REQUEST, []),
                w.channel_data(0x4000, b"x")):
        send_forged(relay_addr, relay_addr, raw)
    attack(relay_addr, relay_addr)
    time.sleep(WINDOW)
    after = scrape()
    n = relayed(after) - relayed(before)
    dropped = int(after.get(own, 0) - before.get(own, 0))
    unhandled = 'zjo_relay_datagrams_dropped_total{reason="unhandled"}'
    s.figure("datagrams relayed after the forged requests from the relay's own address", n)
    s.figure("own_address drops", dropped)
    s.check(n == 0, "%d datagrams relayed for requests from the relay's own address" % n)
    s.check(dropped == 6, "own_address drops: %d, expected 6" % dropped)
    s.figure("unhandled drops (the relay's answers to itself)", int(after.get(unhandled, 0) -
                                                                    before.get(unhandled, 0)))
    s.check(after.get(unhandled, 0) == before.get(unhandled, 0), "the relay answered itself")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--parts", default="echo,own", help="which forged sources to try: echo, own")
    a = p.parse_args()
    s.main(lambda: run(a))
