"""The relay on a machine with several addresses: every datagram a client
or peer receives from it must come from the address that client sent to, or
from the relayed address the client was given, whatever route the system
takes back. Two setups:

  one-link   198.18.0.1-3 on the namespace's loopback; the relay advertises
             198.18.0.1, clients sit on 198.18.0.2, peers on 198.18.0.3.
             Bound to 0.0.0.0 and left to the routes, an answer to a client
             that asked 198.18.0.1 would leave from 198.18.0.2.
  two-links  a second namespace joined by two veth links, 192.0.2.0/24 and
             198.51.100.0/24, with clients and peers on 198.18.1.x behind it
             and the route back to them through the second link; the relay
             advertises 192.0.2.1. Left to the routes, everything would leave
             from 198.51.100.1.

Through each of the relay's addresses, over UDP or TCP: Binding, Allocate,
ChannelData and Send both ways. A UDP client checks the source of every
datagram it receives; the peers check theirs.
"""

import argparse
import contextlib
import ctypes
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit import netns, wire as w  # noqa: E402
from zjo_testkit.checks import check, fail, run  # noqa: E402
from zjo_testkit.client import Timeout, TurnClient, wait_readable  # noqa: E402
from zjo_testkit.layout import PORT, SECRET  # noqa: E402
from zjo_testkit.proc import tcp_listening, udp_bound  # noqa: E402
from zjo_testkit.relay import RelayProcess  # noqa: E402

CLONE_NEWNET = 0x40000000
MIN_PORT, MAX_PORT = 49160, 49260

# form -> the relay's advertised address, the addresses clients send to,
# where clients and peers live
FORMS = {
    "one-link": {"relay": "198.18.0.1", "through": ["198.18.0.1", "198.18.0.2", "198.18.0.3"],
                 "client": "198.18.0.2", "peer": "198.18.0.3"},
    "two-links": {"relay": "192.0.2.1", "through": ["192.0.2.1", "198.51.100.1"],
                  "client": "198.18.1.2", "peer": "198.18.1.3"},
}


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


class Far:
    """The other end of the two links: a network namespace held by a
    sleeping process, its sockets made there through setns(2)."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "300"], stdin=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == own:
            if time.monotonic() > deadline:
                fail("the second namespace did not appear")
            time.sleep(0.01)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.ns = os.open("/proc/%d/ns/net" % self.holder.pid, os.O_RDONLY)
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)

    def ip(self, *argv):
        sh("nsenter", "-t", str(self.holder.pid), "-n", "ip", *argv)

    def sysctl(self, name, value):
        sh("nsenter", "-t", str(self.holder.pid), "-n", "sysctl", "-qw", "%s=%s" % (name, value))

    @contextlib.contextmanager
    def inside(self):
        """Sockets made in this block belong to the far namespace."""
        if self.libc.setns(self.ns, CLONE_NEWNET) != 0:
            fail("setns: %s" % os.strerror(ctypes.get_errno()))
        try:
            yield
        finally:
            if self.libc.setns(self.home, CLONE_NEWNET) != 0:
                fail("setns back: %s" % os.strerror(ctypes.get_errno()))

    def close(self):
        os.close(self.ns)
        os.close(self.home)
        self.holder.kill()
        self.holder.wait()


def two_links():
    """Links 192.0.2.0/24 and 198.51.100.0/24 to a far namespace with the
    clients and peers on 198.18.1.0/24, routed back through the second link.
    Reverse-path filters off on both ends: the relay's answers come back on
    the link the far end would not route them out of, which is the point."""
    far = Far()
    for name in ("all", "default"):
        sh("sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % name)
        far.sysctl("net.ipv4.conf.%s.rp_filter" % name, 0)
    far.ip("link", "set", "lo", "up")
    for n, (near, farside) in enumerate([("192.0.2.1", "192.0.2.2"), ("198.51.100.1", "198.51.100.2")], 1):
        sh("ip", "link", "add", "zjo%d" % n, "type", "veth", "peer", "name", "zjof%d" % n)
        sh("ip", "link", "set", "zjof%d" % n, "netns", str(far.holder.pid))
        sh("ip", "addr", "add", near + "/24", "dev", "zjo%d" % n)
        sh("ip", "link", "set", "zjo%d" % n, "up")
        far.ip("addr", "add", farside + "/24", "dev", "zjof%d" % n)
        far.ip("link", "set", "zjof%d" % n, "up")
    for a in ("198.18.1.2", "198.18.1.3"):
        far.ip("addr", "add", a + "/32", "dev", "lo")
    sh("ip", "route", "add", "198.18.1.0/24", "via", "198.51.100.2", "dev", "zjo2")
    return far


# Where the relay cannot choose the address its datagrams leave from, only
# their ports are checked. Under Wine: it takes WSASendMsg's IP_PKTINFO
# without applying it, and it binds a UDP socket to 0.0.0.0 and the
# interface when asked for one of that interface's addresses. The network
# tests check the control message Windows is handed.
PORT_ONLY = False


def same_source(got, want):
    return got == want or (PORT_ONLY and got[1] == want[1])


class CheckedClient(TurnClient):
    """A TURN client that refuses any UDP datagram not from the address and
    port it sent to."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.received = 0

    def recv_raw(self, timeout=None):
        if self.transport == "tcp":
            return super().recv_raw(timeout)
        if not wait_readable(self.sock, self.timeout if timeout is None else timeout):
            raise Timeout()
        data, src = self.sock.recvfrom(65536)
        check(same_source(src, self.server), "a datagram to the client came from %s:%d, not %s:%d" % (*src, *self.server))
        self.received += 1
        return data


class Peer:
    """A UDP peer that checks the source of every datagram it gets."""

    def __init__(self, ip, relayed):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.addr = self.sock.getsockname()
        self.relayed = relayed

    def expect(self, data, what):
        if not wait_readable(self.sock, 5):
            fail("the peer got no %s" % what)
        got, src = self.sock.recvfrom(65536)
        check(same_source(src, self.relayed), "%s reached the peer from %s:%d, not the relayed %s:%d" % (what, *src,
                                                                                             *self.relayed))
        check(got == data, "%s reached the peer as %r" % (what, got))

    def send(self, data):
        self.sock.sendto(data, self.relayed)

    def close(self):
        self.sock.close()


def binding(client):
    tid = os.urandom(12)
    m = client.transact(w.build(w.BINDING, w.REQUEST, [], tid=tid), tid)
    check(m.cls == w.SUCCESS, "Binding through %s:%d failed" % client.server)
    ip, port = w.decode_xor_address(m.get(w.XOR_MAPPED_ADDRESS), m.tid)
    check((socket.inet_ntoa(ip), port) == client.sock.getsockname(),
          "Binding through %s:%d mapped %s:%d" % (*client.server, socket.inet_ntoa(ip), port))


def through(address, form, transport, far):
    """One client through one of the relay's addresses, with a channel peer
    and a Send/Data peer."""
    make = far.inside if far else contextlib.nullcontext
    with make():
        client = CheckedClient(transport, local_ip=form["client"], server=(address, PORT), user="two")
    try:
        binding(client)
        relayed = client.allocate()
        check(relayed[0] == form["relay"], "allocated %s:%d, not on %s" % (*relayed, form["relay"]))
        with make():
            channel_peer, send_peer = Peer(form["peer"], relayed), Peer(form["peer"], relayed)
        try:
            ip = socket.inet_aton(form["peer"])
            check(client.permission(ip).cls == w.SUCCESS, "CreatePermission failed")
            check(client.bind(0x4000, ip, channel_peer.addr[1]).cls == w.SUCCESS, "ChannelBind failed")
            tag = ("%s %s " % (transport, address)).encode()

            client.channel(0x4000, tag + b"channel out")
            channel_peer.expect(tag + b"channel out", "ChannelData through %s" % address)
            channel_peer.send(tag + b"channel back")
            check(client.recv_data(5) == ("channel", 0x4000, tag + b"channel back"),
                  "the client got no ChannelData back through %s" % address)

            client.indication(ip, send_peer.addr[1], tag + b"send out")
            send_peer.expect(tag + b"send out", "a Send indication through %s" % address)
            send_peer.send(tag + b"data back")
            check(client.recv_data(5) == ("indication", send_peer.addr, tag + b"data back"),
                  "the client got no Data indication back through %s" % address)
        finally:
            channel_peer.close()
            send_peer.close()
        if transport == "udp":
            # The challenge, the allocation, the permission, the binding, the
            # Binding answer and the two data messages, each checked.
            check(client.received >= 7, "only %d datagrams reached the client" % client.received)
    except Timeout:
        fail("no answer through %s:%d over %s" % (address, PORT, transport))
    finally:
        client.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--form", choices=sorted(FORMS), required=True)
    ap.add_argument("--transport", choices=["udp", "tcp"], required=True)
    ap.add_argument("--one-socket", action="store_true",
                    help="several loops read the UDP port through one socket, as on Windows")
    ap.add_argument("--wine", help="the Wine loader: --relay is the Windows program")
    a = ap.parse_args()
    global PORT_ONLY
    PORT_ONLY = bool(a.wine)
    if not netns.inside():
        fail("run this through tests/support/netns.sh")
    form = FORMS[a.form]
    far = two_links() if a.form == "two-links" else None
    env = dict(os.environ, ZJO_RELAY_TURN_THREADS="2")
    if a.one_socket:
        env["ZJO_RELAY_UDP_ONE_SOCKET"] = "1"
    argv = ([a.wine] if a.wine else []) + [a.relay, "-secret", SECRET, "-public-ip", form["relay"], "-port=%d" % PORT,
            "-min-port=%d" % MIN_PORT, "-max-port=%d" % MAX_PORT]
    try:
        with RelayProcess(argv, lambda: udp_bound(PORT) and tcp_listening(form["relay"], PORT), env=env,
                          seconds=60 if a.wine else 10) as relay:
            try:
                for address in form["through"]:
                    through(address, form, a.transport, far)
            except Exception:
                print(relay.stderr(), file=sys.stderr)
                raise
    finally:
        if far:
            far.close()


if __name__ == "__main__":
    run(main, say_pass=True)
