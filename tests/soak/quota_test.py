#!/usr/bin/env python3
"""One credential takes as much of the relay as it can. First allocations:
over UDP and TCP, on two event loops, one username gets its quota of
allocations and then 486 (signed), while another username still gets one and
every way of ending an allocation gives its place back. Then allocations
over UDP and TCP, each filled with as many
permissions and channel bindings as the relay grants. Past the limit a
CreatePermission or ChannelBind must get 508 and install nothing, while a
refresh of what is installed still succeeds. The relay's memory before and
after gives what one full allocation costs, and so the worst case that one
credential can make of the relay."""

import argparse
import os
import socket
import time

import soak_support as s
from zjo_testkit import wire as w

MIN_PORT = 43000
PERMISSIONS = 1000  # the relay's limits per allocation
CHANNELS = 1000
PER_REQUEST = 100  # peers in one CreatePermission, well within 1600 bytes


def peer_ip(i):
    # 198.19.0.0/16: not refused by the policy, and nothing is sent there.
    return bytes([198, 19, i // 256, i % 256])


def permit_all(c):
    """Permissions up to the limit."""
    for first in range(0, PERMISSIONS, PER_REQUEST):
        m = c.permission(*[peer_ip(i) for i in range(first, first + PER_REQUEST)])
        s.check(m.cls == w.SUCCESS, "permissions %d+: %s" % (first, m.error_code()))


def bind_all(c):
    """Channels up to the limit, to ports of permitted addresses."""
    for n in range(CHANNELS):
        m = c.bind(0x4000 + n, peer_ip(n % PERMISSIONS), 1000 + n)
        s.check(m.cls == w.SUCCESS, "channel %d: %s" % (n, m.error_code()))


def beyond(c):
    """What the relay answers past the limits: (new permission, new channel,
    refresh of an installed permission, rebind of a bound channel)."""
    new_permission = c.permission(peer_ip(PERMISSIONS), peer_ip(0))
    new_channel = c.bind(0x4000 + CHANNELS, peer_ip(0), 999)
    refresh = c.permission(peer_ip(1))
    rebind = c.bind(0x4000, peer_ip(0), 1000)

    def name(m):
        return "success" if m.cls == w.SUCCESS else "error %s" % m.error_code()
    return name(new_permission), name(new_channel), name(refresh), name(rebind)


METRICS = "127.0.0.1:9644"
UDP = [(w.REQUESTED_TRANSPORT, b"\x11\0\0\0")]


def quota_reached():
    return s.scrape_metrics(METRICS, wait=10).get("zjo_relay_allocation_quota_reached_total")


def client(transport, name):
    """A client with the username `name` exactly (the kit's clients put the
    time of their making into their usernames' expiry)."""
    c = s.TurnClient(transport, timeout=5.0)
    c.user = w.username(1900000000, name)
    return c


def allocation_quota(args):
    """Allocations of one username, alternately over UDP and TCP (so on both
    entrances of both loops), until the relay refuses three; the quota is
    what it granted before."""
    os.environ["ZJO_RELAY_METRICS"] = METRICS
    if args.quota:
        os.environ["ZJO_RELAY_ALLOCATION_QUOTA"] = str(args.quota)
    with s.Relay(args.relay, MIN_PORT, MIN_PORT + 100) as relay:
        held, refusals = [], []
        while len(refusals) < 3 and len(held) + len(refusals) < 120:
            c = client("udp" if (len(held) + len(refusals)) % 2 == 0 else "tcp", "one")
            m = c.request(w.ALLOCATE, UDP)
            if m.cls == w.SUCCESS:
                held.append(c)
                continue
            refusals.append((m.error_code(), m.integrity_ok(c.key)))
            c.close()
        s.figure("allocations one username holds before a refusal", len(held))
        s.figure("the refusals (code, signed)", refusals)
        counted = None
        try:
            counted = quota_reached()
        except OSError:
            pass
        s.figure("zjo_relay_allocation_quota_reached_total", counted)
        want = args.quota or 16
        s.check(len(held) == want, "one username got %d allocations, its quota is %d" % (len(held), want))
        s.check(all(r == (486, True) for r in refusals), "refusals beyond the quota: %s" % refusals)
        s.check(counted == len(refusals), "486 answers counted: %s" % counted)
        other = client("udp", "another")
        other.allocate()
        # A Refresh 0 over UDP and a closed TCP connection each give a place back.
        for ended in (held.pop(0), held.pop(0)):
            if ended.transport == "udp":
                s.check(ended.refresh(0).cls == w.SUCCESS, "Refresh 0 failed")
            ended.close()
        time.sleep(0.5)
        for t in ("udp", "tcp"):
            c = client(t, "one")
            m = c.request(w.ALLOCATE, UDP)
            s.check(m.cls == w.SUCCESS, "a place given back was not free again over %s: %s" % (t, m.error_code()))
            held.append(c)
        m = client("udp", "one").request(w.ALLOCATE, UDP)
        s.check(m.error_code() == 486, "beyond the quota again: %s" % m.error_code())
        for c in held + [other]:
            c.close()
        relay.stop_cleanly()
    os.environ.pop("ZJO_RELAY_METRICS")


def run(args):
    s.enter_namespace(extra_addrs=[socket.inet_ntoa(peer_ip(i)) for i in (1, PERMISSIONS)])
    os.environ["ZJO_RELAY_TURN_THREADS"] = "2"
    if "quota" in args.parts:
        allocation_quota(args)
    if "limits" not in args.parts:
        return
    # One credential's allocations beyond its quota, to measure the worst case.
    os.environ["ZJO_RELAY_ALLOCATION_QUOTA"] = "0"
    count = args.udp + args.tcp
    # Eight ports for each allocation: the relay draws ports at random, ten
    # tries each, so a range nearly full could refuse an allocation.
    with s.Relay(args.relay, MIN_PORT, MIN_PORT + 8 * count - 1) as relay:
        base = relay.rss_kb()
        s.figure("relay RSS before (KiB)", base)
        clients = []
        for i in range(count):
            c = s.TurnClient("udp" if i < args.udp else "tcp", timeout=5.0)
            c.allocate(lifetime=3599)
            clients.append(c)
        allocated = relay.rss_kb()
        for c in clients:
            permit_all(c)
        permitted = relay.rss_kb()
        for c in clients:
            bind_all(c)
        full = relay.rss_kb()
        answers = [beyond(c) for c in clients]
        s.figure("allocations (UDP + TCP)", "%d + %d" % (args.udp, args.tcp))
        s.figure("permissions and channels per allocation", "%d + %d" % (PERMISSIONS, CHANNELS))
        s.figure("answers past the limits (new permission, new channel, refresh, rebind)", answers[0])
        s.check(all(a == ("error 508", "error 508", "success", "success") for a in answers),
                "answers past the limits: %s" % sorted(set(answers)))

        s.figure("relay RSS with the allocations, empty (KiB)", allocated)
        s.figure("relay RSS with every allocation full (KiB)", full)
        s.figure("memory per allocation at its limits (KiB)", "%.0f" % ((full - base) / count))
        s.figure("memory per allocation, empty (KiB)", "%.0f" % ((allocated - base) / count))
        s.figure("memory per permission (bytes)", "%.0f" % ((permitted - allocated) * 1024 / (count * PERMISSIONS)))
        s.figure("memory per channel binding (bytes)", "%.0f" % ((full - permitted) * 1024 / (count * CHANNELS)))
        for ports in (101, 65535):
            s.figure("worst case of one credential over %d relayed ports (MiB)" % ports,
                     "%.0f" % (ports * ((full - base) / count) / 1024))
        # SECURITY.md quotes about 328 KiB per full allocation: a measurement,
        # so a generous bound. A sanitizer's shadow and quarantine say nothing here.
        if not args.sanitized:
            s.check((full - base) / count < 1024, "a full allocation takes %.0f KiB (bound 1 MiB)"
                    % ((full - base) / count))
        check_heard(clients[0])
        for c in clients:
            c.refresh(0)
            c.close()
        time.sleep(0.5)
        s.figure("relay RSS after every allocation ended (KiB)", relay.rss_kb())
        relay.stop_cleanly()


def check_heard(c):
    """The refused request installed nothing: a datagram from its new peer
    does not reach the client, while one from an installed peer, sent after
    it, does."""
    for ip, payload in ((peer_ip(PERMISSIONS), b"unheard"), (peer_ip(1), b"heard")):
        so = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        so.bind((socket.inet_ntoa(ip), 0))
        so.sendto(payload, c.relayed)
        so.close()
    kind, _, data = c.recv_data(5.0)
    s.check(data == b"heard", "a peer of the refused request was heard: %r" % (data,))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=s.default_relay())
    p.add_argument("--udp", type=int, default=6, help="UDP allocations")
    p.add_argument("--tcp", type=int, default=2, help="TCP allocations")
    p.add_argument("--sanitized", action="store_true", help="the relay is built with sanitizers: no memory bound")
    p.add_argument("--quota", type=int, default=0, help="the allocation quota to set (0: the relay's default, 16)")
    p.add_argument("--parts", default="quota,limits", help="quota: the allocation quota; limits: the rest")
    a = p.parse_args()
    s.main(lambda: run(a))
