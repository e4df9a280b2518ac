"""Several relays sharing one secret, and the operator's settings for them.

relay-to-relay: two relays in the namespace, each on an address and port of
its own, a computer on each; each permits the other's relayed address and
they exchange data both ways through both relays (Send indications and
channels). Every datagram a computer receives must come from its own relay's
address and name the other computer's relayed address as its peer. Then one
relay stops: its computer's allocation is gone (a Refresh gets no answer),
it allocates on the other relay (whose challenge hands it a nonce of its
own) and reaches the first computer again.

peer-ranges: ZJO_RELAY_PEER_ALLOW and ZJO_RELAY_PEER_DENY on the real
program: named after the start line, an allowed peer reached, a denied one
and one outside the allowed ranges refused with a signed 403, nothing sent
to the denied one.

previous-secret: ZJO_RELAY_PREVIOUS_SECRET beside the secret: computers with
either secret are served, each answer signed with the key of its own
secret, one with neither refused, and /metrics counts the requests the
previous secret verified."""

import argparse
import signal
import socket
import time
import urllib.request

from e2e_support import OTHER_IP, PEER_IP, RELAY_IP, SECRET, check, fail, require_namespace, run_test
from e2e_support import environment, tcp_listening, udp_bound
from zjo_testkit import client, wire
from zjo_testkit.relay import RelayProcess

CLIENT_IP = OTHER_IP  # the computers' own address; the relays' are RELAY_IP and PEER_IP
METRICS = "127.0.0.1:9641"


class Relay(RelayProcess):
    """Our relay advertising `public`, listening on `port` of every address."""

    def __init__(self, program, public, port, low, high, secret=SECRET, env=None):
        self.public, self.port = public, port
        argv = [program, "-secret", secret, "-public-ip", public, "-port=%d" % port, "-min-port=%d" % low,
                "-max-port=%d" % high]
        super().__init__(argv, lambda: udp_bound(port) and tcp_listening(public, port), env=environment(env or {}))

    @property
    def address(self):
        return (self.public, self.port)

    def wrote(self, text, seconds=10.0):
        """Waits, bounded, until the relay has written text on standard
        error: its lines come after its ports are open."""
        deadline = time.monotonic() + seconds
        while text not in self.stderr():
            check(time.monotonic() < deadline, "no %r on the relay's standard error:\n%s" % (text, self.stderr()))
            time.sleep(0.02)


class Computer(client.TurnClient):
    """A computer's client over UDP that checks the source of every datagram
    it receives: the relay it talks to, at the address it sent to."""

    def __init__(self, relay, user, secret=SECRET):
        super().__init__("udp", local_ip=CLIENT_IP, server=relay.address, secret=secret, user=user, timeout=2.0)

    def recv_raw(self, timeout=None):
        if not client.wait_readable(self.sock, self.timeout if timeout is None else timeout):
            raise client.Timeout()
        data, source = self.sock.recvfrom(65536)
        check(source == self.server, "%s received a datagram from %s:%d, not from its relay at %s:%d" %
              ((self.user,) + source + self.server))
        return data

    def permit(self, ip):
        m = self.permission(socket.inet_aton(ip))
        check(m.cls == wire.SUCCESS, "%s: CreatePermission for %s failed with %s" % (self.user, ip, m.error_code()))
        check(m.integrity_ok(self.key), "%s: CreatePermission answer without valid integrity" % self.user)

    def bind_channel(self, number, peer):
        m = self.bind(number, socket.inet_aton(peer[0]), peer[1])
        check(m.cls == wire.SUCCESS, "%s: ChannelBind to %s:%d failed with %s" % ((self.user,) + peer +
                                                                                  (m.error_code(),)))

    def expect(self, kind, peer_or_channel, data):
        try:
            got = self.recv_data(timeout=2.0)
        except client.Timeout:
            fail("%s: nothing arrived, expected %r" % (self.user, data))
        check(got == (kind, peer_or_channel, data), "%s: got %r, expected %r" %
              (self.user, got, (kind, peer_or_channel, data)))


def indications(a, ra, b, rb, what):
    """Send indications both ways between two computers with relayed addresses ra and rb."""
    for i in range(3):
        for sender, receiver, to, source in ((a, b, rb, ra), (b, a, ra, rb)):
            data = b"%s: %s to %s %d" % (what.encode(), sender.user.encode(), receiver.user.encode(), i)
            sender.indication(socket.inet_aton(to[0]), to[1], data)
            receiver.expect("indication", source, data)


def check_relay_to_relay(program):
    with Relay(program, RELAY_IP, 3478, 49160, 49199) as first, Relay(program, PEER_IP, 3479, 49200, 49260) as second:
        a, b = Computer(first, "pc-a"), Computer(second, "pc-b")
        ra, rb = a.allocate(), b.allocate()
        check(ra[0] == RELAY_IP and rb[0] == PEER_IP, "relayed addresses %r and %r" % (ra, rb))
        a.permit(rb[0])
        b.permit(ra[0])
        indications(a, ra, b, rb, "first")
        a.bind_channel(0x4000, rb)
        b.bind_channel(0x4001, ra)
        for i in range(3):
            a.channel(0x4000, b"a to b on a channel %d" % i)
            b.expect("channel", 0x4001, b"a to b on a channel %d" % i)
            b.channel(0x4001, b"b to a on a channel %d" % i)
            a.expect("channel", 0x4000, b"b to a on a channel %d" % i)

        # The second relay stops: b's allocation is gone with it.
        status = second.stop(signal.SIGTERM)
        check(status == 0, "the stopped relay ended with status %d:\n%s" % (status, second.stderr()))
        try:
            m = b.refresh(600)
            fail("a Refresh to the stopped relay was answered: %r" % m)
        except client.Timeout:
            pass

        # b allocates on the first relay; its nonce from the second one is
        # refused there and a fresh challenge hands it one of its own.
        b.server = first.address
        stale = b.nonce
        rb2 = b.allocate()
        check(b.nonce != stale, "the first relay accepted the stopped relay's nonce")
        check(rb2[0] == RELAY_IP and rb2 != ra, "new relayed address %r (a has %r)" % (rb2, ra))
        b.permit(ra[0])
        a.permit(rb2[0])
        indications(a, ra, b, rb2, "again")
        check(first.alive(), "the first relay ended:\n" + first.stderr())
        a.close()
        b.close()


def check_peer_ranges(program):
    env = {"ZJO_RELAY_PEER_ALLOW": "198.18.0.0/24", "ZJO_RELAY_PEER_DENY": "::ffff:%s/128" % OTHER_IP}
    with Relay(program, RELAY_IP, 3478, 49160, 49260, env=env) as relay:
        relay.wrote("relay additions: peers allowed 198.18.0.0/24, peers denied %s/32\n" % OTHER_IP)
        echo = client.EchoPeer(PEER_IP)
        quiet = client.Listener(socket.AF_INET, (OTHER_IP, 0))
        c = Computer(relay, "pc-ranges")
        c.allocate()
        c.permit(PEER_IP)
        c.indication(socket.inet_aton(PEER_IP), echo.addr[1], b"to an allowed peer")
        c.expect("indication", echo.addr, b"to an allowed peer")

        # Denied, and outside the allowed ranges: 403, signed, for either request.
        for peer in (OTHER_IP, "203.0.113.9"):
            m = c.permission(socket.inet_aton(peer))
            check(m.cls == wire.ERROR and m.error_code() == 403, "CreatePermission %s: %s" % (peer, m.error_code()))
            check(m.integrity_ok(c.key), "the 403 for %s is not signed" % peer)
            m = c.bind(0x4002, socket.inet_aton(peer), 7000)
            check(m.cls == wire.ERROR and m.error_code() == 403, "ChannelBind %s: %s" % (peer, m.error_code()))
            check(m.integrity_ok(c.key), "the ChannelBind 403 for %s is not signed" % peer)
        c.indication(socket.inet_aton(OTHER_IP), quiet.addr[1], b"to a denied peer")
        # The allowed peer's echo comes after the denied peer's datagram
        # would have been relayed, so the silence is judged once it is back.
        c.indication(socket.inet_aton(PEER_IP), echo.addr[1], b"after")
        c.expect("indication", echo.addr, b"after")
        check(quiet.count() == 0, "the denied peer received relayed data")
        c.close()
        echo.close()


def metric(name):
    with urllib.request.urlopen("http://%s/metrics" % METRICS, timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    fail("no %s in /metrics" % name)


def check_previous_secret(program):
    new, old = "the new shared secret", "the shared secret before"
    env = {"ZJO_RELAY_PREVIOUS_SECRET": old, "ZJO_RELAY_METRICS": METRICS}
    counter = "zjo_relay_auth_previous_secret_total"
    with Relay(program, RELAY_IP, 3478, 49160, 49260, secret=new, env=env) as relay:
        relay.wrote("relay additions: metrics on %s, previous secret accepted\n" % METRICS)
        check(old not in relay.stderr(), "the previous secret was written out")
        moved, behind = Computer(relay, "pc-moved", secret=new), Computer(relay, "pc-behind", secret=old)
        moved.allocate()  # its answer's integrity checked with the new secret's key
        check(metric(counter) == 0, "a request verified with the new secret was counted")
        behind.allocate()  # and this one with the old secret's
        m = behind.refresh(600)
        check(m.cls == wire.SUCCESS and m.integrity_ok(behind.key), "Refresh with the previous secret: %s" %
              m.error_code())
        check(not m.integrity_ok(moved.key), "answer to the previous secret signed with the new secret's key")
        m = moved.refresh(600)
        check(m.cls == wire.SUCCESS and m.integrity_ok(moved.key), "Refresh with the new secret")
        check(metric(counter) == 2, "%s is %g, wanted 2" % (counter, metric(counter)))
        stranger = Computer(relay, "pc-stranger", secret="neither of them")
        m = stranger.request(wire.ALLOCATE, [(wire.REQUESTED_TRANSPORT, b"\x11\0\0\0")])
        check(m.cls == wire.ERROR and m.error_code() == 400, "a third secret got %s" % m.error_code())
        check(metric(counter) == 2, "the refused request was counted")
        for c in (moved, behind, stranger):
            c.close()


GROUPS = {
    "relay-to-relay": check_relay_to_relay,
    "peer-ranges": check_peer_ranges,
    "previous-secret": check_previous_secret,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True, help="path of the relay program")
    ap.add_argument("--group", choices=sorted(GROUPS), required=True)
    a = ap.parse_args()
    require_namespace()
    GROUPS[a.group](a.relay)
    print("ok: %s" % a.group)


if __name__ == "__main__":
    run_test(main)
