"""aioice's TURN client against the relay: allocate with time-limited
credentials, create a permission, reach an echo peer with Send indications
and over a channel; the peer policy and the credential check as a client
meets them."""

import argparse
import asyncio
import socket

from aioice import stun
from aioice.turn import TurnClientTcpProtocol, TurnClientUdpProtocol, is_channel_data

from e2e_support import (OTHER_IP, PEER_IP, RELAY_IP, Failure, Relay, check, credentials, fail, require_namespace,
                         run_test)

MESSAGES = 20
WAIT = 5.0

# aioice knows no DATA attribute (RFC 8656 §18.4); teach it, for Send and Data indications.
_DATA = (0x0013, "DATA", stun.pack_bytes, stun.unpack_bytes)
stun.ATTRIBUTES_BY_TYPE.setdefault(_DATA[0], _DATA)
stun.ATTRIBUTES_BY_NAME.setdefault(_DATA[1], _DATA)


class DataIndications:
    """Hands Data indications to a queue; aioice itself only reads ChannelData."""

    def datagram_received(self, data, addr):
        if len(data) >= 20 and not is_channel_data(data):
            try:
                m = stun.parse_message(data)
            except ValueError:
                m = None
            if m is not None and m.message_method == stun.Method.DATA and m.message_class == stun.Class.INDICATION:
                self.indications.put_nowait((m.attributes["XOR-PEER-ADDRESS"], m.attributes["DATA"]))
                return
        super().datagram_received(data, addr)


class UdpClient(DataIndications, TurnClientUdpProtocol):
    pass


class TcpClient(DataIndications, TurnClientTcpProtocol):
    pass


class ChannelReceiver:
    def __init__(self):
        self.queue = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.queue.put_nowait((addr, data))

    def connection_lost(self, exc):
        pass


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


async def client(transport, port, username, password):
    loop = asyncio.get_running_loop()
    server = (RELAY_IP, port)
    make = TcpClient if transport == "tcp" else UdpClient

    def factory():
        p = make(server, username=username, password=password, lifetime=600, channel_refresh_time=500)
        p.indications = asyncio.Queue()
        p.receiver = ChannelReceiver()
        return p

    if transport == "tcp":
        _, proto = await loop.create_connection(factory, host=RELAY_IP, port=port)
    else:
        _, proto = await loop.create_datagram_endpoint(factory, remote_addr=server)
    return proto


def request(method, peer, channel=None):
    m = stun.Message(message_method=method, message_class=stun.Class.REQUEST)
    if channel is not None:
        m.attributes["CHANNEL-NUMBER"] = channel
    m.attributes["XOR-PEER-ADDRESS"] = peer
    return m


async def refused(proto, message, what):
    """The promised refusal: a 403 signed with the client's key."""
    try:
        await asyncio.wait_for(proto.request(message), WAIT)
    except stun.TransactionFailed as e:
        r = e.response
        check(r.message_class == stun.Class.ERROR, what + ": not an error response")
        code = r.attributes.get("ERROR-CODE", (None,))[0]
        check(code == 403, "%s: error %s, not 403" % (what, code))
        check("MESSAGE-INTEGRITY" in r.attributes, what + ": the refusal is not signed")
        try:
            stun.parse_message(bytes(r), integrity_key=proto.integrity_key)
        except ValueError as bad:
            fail("%s: the refusal's integrity does not hold: %s" % (what, bad))
        return
    fail(what + " was accepted")


async def nothing_arrives(queue, what):
    try:
        got = await asyncio.wait_for(queue.get(), 0.5)
    except asyncio.TimeoutError:
        return
    fail("%s reached the client: %r" % (what, got))


async def run(transport, port):
    loop = asyncio.get_running_loop()
    echo_transport, _ = await loop.create_datagram_endpoint(Echo, local_addr=(PEER_IP, 0))
    echo = echo_transport.get_extra_info("sockname")

    username, password = credentials()
    proto = await client(transport, port, username, password)
    relayed = await asyncio.wait_for(proto.connect(), WAIT)
    check(relayed[0] == RELAY_IP, "relayed address %r is not at the public address %s" % (relayed, RELAY_IP))

    # An explicit permission, then Send indications out and Data indications back.
    await asyncio.wait_for(proto.request_with_retry(request(stun.Method.CREATE_PERMISSION, (PEER_IP, 0))), WAIT)
    for i in range(MESSAGES):
        payload = b"send indication %d" % i
        ind = stun.Message(message_method=stun.Method.SEND, message_class=stun.Class.INDICATION)
        ind.attributes["XOR-PEER-ADDRESS"] = echo
        ind.attributes["DATA"] = payload
        proto.send_stun(ind, proto.server)
        peer, data = await asyncio.wait_for(proto.indications.get(), WAIT)
        check((peer, data) == (echo, payload), "Data indication %r from %r, wanted %r from %r"
              % (data, peer, payload, echo))

    # A channel (aioice binds it on the first send), ChannelData both ways.
    for i in range(MESSAGES):
        payload = b"channel data %d" % i
        await asyncio.wait_for(proto.send_data(payload, echo), WAIT)
        peer, data = await asyncio.wait_for(proto.receiver.queue.get(), WAIT)
        check((peer, data) == (echo, payload), "ChannelData %r from %r, wanted %r from %r"
              % (data, peer, payload, echo))

    # The permission is for the peer's IP: another port of it gets through,
    # another host does not.
    for ip, allowed in ((PEER_IP, True), (OTHER_IP, False)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, 0))
        s.sendto(b"unsolicited", relayed)
        if allowed:
            peer, data = await asyncio.wait_for(proto.indications.get(), WAIT)
            check((peer, data) == (s.getsockname(), b"unsolicited"), "got %r from %r" % (data, peer))
        else:
            await nothing_arrives(proto.indications, "a datagram from a host without permission")
            await nothing_arrives(proto.receiver.queue, "a datagram from a host without permission")
        s.close()

    # Loopback peers are always refused.
    await refused(proto, request(stun.Method.CREATE_PERMISSION, ("127.0.0.1", 0)), "CreatePermission to 127.0.0.1")
    await refused(proto, request(stun.Method.CHANNEL_BIND, ("127.0.0.1", 4000), channel=0x4FFF),
                  "ChannelBind to 127.0.0.1")

    # A Refresh with lifetime 0 ends the allocation.
    await asyncio.wait_for(proto.delete(), WAIT)

    # Wrong password and expired username get no allocation.
    for what, (user, pw) in (("a wrong password", (username, ("B" if password[0] == "A" else "A") + password[1:])),
                             ("an expired username", credentials(valid_for=-60))):
        bad = await client(transport, port, user, pw)
        try:
            await asyncio.wait_for(bad.connect(), WAIT)
            fail("allocation granted with " + what)
        except stun.TransactionFailed:
            pass
        bad.transport.close()

    echo_transport.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True, help="path of the relay program, or coturn")
    ap.add_argument("--transport", choices=["udp", "tcp"], required=True)
    a = ap.parse_args()
    require_namespace()
    with Relay(a.relay, port=3478) as relay:
        try:
            asyncio.run(asyncio.wait_for(run(a.transport, relay.port), 30))
        except Failure as e:
            fail("%s\nrelay:\n%s" % (e, relay.stderr()))
        except Exception as e:
            fail("%s: %s\nrelay:\n%s" % (type(e).__name__, e, relay.stderr()))
        status = relay.stop()
        if relay.kind == "ours":
            check(status == 0, "relay ended with status %d after SIGINT" % status)
    print("ok: aioice over %s: allocation, permission, Send/Data indications, channel, peer policy, credentials"
          % a.transport)


if __name__ == "__main__":
    run_test(main)
