"""A real ICE client through the relay: two libnice agents, relay-only
(force-relay), over TURN/UDP or TURN/TCP, on a namespace with several
addresses. The relay advertises 198.18.0.1, the agents sit on 198.18.0.2
and ask 198.18.0.1:3478; left to the routes, the relay's UDP answers would
leave from 198.18.0.2, which libnice does not take, and no relayed candidate
would be gathered. Both agents must gather one relayed candidate each,
connect through them and carry data both ways."""

import argparse
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit import netns, wire as w  # noqa: E402
from zjo_testkit.checks import check, fail, run  # noqa: E402
from zjo_testkit.proc import tcp_listening, udp_bound  # noqa: E402
from zjo_testkit.relay import RelayProcess  # noqa: E402

RELAY_IP, AGENT_IP, PORT = "198.18.0.1", "198.18.0.2", 3478
SECRET, REALM = "libnice shared secret", "zjorvane"
# libnice's own limits bound the test: gathering gives up after its
# retransmissions, and the whole exchange is bounded here.
DEADLINE_S = 20

# The receive callback, which the bindings do not offer, set through the C
# interface: without one an agent reads its sockets (TURN answers included)
# only inside its own receive calls.
RECV = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p,
                        ctypes.c_void_p)
libnice = ctypes.CDLL("libnice.so.10")
libnice.nice_agent_attach_recv.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, RECV,
                                           ctypes.c_void_p]
libnice.nice_agent_attach_recv.restype = ctypes.c_int
glib = ctypes.CDLL("libglib-2.0.so.0")
glib.g_main_context_default.restype = ctypes.c_void_p


def gpointer(obj):
    """The C object behind a PyGObject."""
    capsule = ctypes.pythonapi.PyCapsule_GetPointer
    capsule.restype, capsule.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return capsule(obj.__gpointer__, None)


class Side:
    """One libnice agent, relay-only through the relay under test."""

    def __init__(self, Nice, context, controlling, relay_type, user, password):
        self.Nice = Nice
        self.agent = Nice.Agent.new(context, Nice.Compatibility.RFC5245)
        self.agent.set_property("controlling-mode", controlling)
        self.agent.set_property("force-relay", True)
        self.agent.set_property("upnp", False)
        addr = Nice.Address()
        addr.set_from_string(AGENT_IP)
        self.agent.add_local_address(addr)
        self.stream = self.agent.add_stream(1)
        self.agent.set_relay_info(self.stream, 1, RELAY_IP, PORT, user, password, relay_type)
        self.gathered = False
        self.state = None
        self.received = []
        self.agent.connect("candidate-gathering-done", self.on_gathered)
        self.agent.connect("component-state-changed", self.on_state)
        self.on_data = RECV(lambda agent, stream, component, length, buf, data:
                            self.received.append(ctypes.string_at(buf, length)))
        libnice.nice_agent_attach_recv(gpointer(self.agent), self.stream, 1, glib.g_main_context_default(),
                                       self.on_data, None)

    def on_gathered(self, agent, stream):
        self.gathered = True

    def on_state(self, agent, stream, component, state):
        self.state = state

    def send(self, text):
        return self.agent.send(self.stream, 1, len(text), text)

    def relayed(self):
        return [c for c in self.agent.get_local_candidates(self.stream, 1)
                if c.type == self.Nice.CandidateType.RELAYED]


def exchange(transport, pump, Nice, context):
    user, _ = w.credentials(SECRET, REALM, 600, "nice")
    password = w.password(SECRET, user)
    relay_type = Nice.RelayType.UDP if transport == "udp" else Nice.RelayType.TCP
    left, right = (Side(Nice, context, controlling, relay_type, user, password) for controlling in (True, False))
    for s in (left, right):
        check(s.agent.gather_candidates(s.stream), "gathering did not start")
    pump(lambda: left.gathered and right.gathered, "no end of gathering")
    for s in (left, right):
        relayed = s.relayed()
        check(len(relayed) == 1, "%d relayed candidates gathered, not 1" % len(relayed))
        ip = relayed[0].addr.dup_string()
        check(ip == RELAY_IP, "the relayed candidate is on %s, not %s" % (ip, RELAY_IP))
    for s, other in ((left, right), (right, left)):
        _, ufrag, pwd = other.agent.get_local_credentials(other.stream)
        s.agent.set_remote_credentials(s.stream, ufrag, pwd)
        s.agent.set_remote_candidates(s.stream, 1, other.relayed())
    ready = (Nice.ComponentState.CONNECTED, Nice.ComponentState.READY)
    pump(lambda: left.state in ready and right.state in ready, "no connection through the relayed candidates")
    check(left.send("left to right") > 0, "the left agent could not send")
    check(right.send("right to left") > 0, "the right agent could not send")
    pump(lambda: b"left to right" in right.received and b"right to left" in left.received, "no data both ways")
    # The allocations end before the agents go.
    closed = []
    for s in (left, right):
        s.agent.close_async(lambda agent, result, *data: closed.append(agent))
    pump(lambda: len(closed) == 2, "no close of the agents")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--transport", choices=["udp", "tcp"], required=True)
    a = ap.parse_args()
    if not netns.inside():
        fail("run this through tests/support/netns.sh")
    try:
        import gi
        gi.require_version("Nice", "0.1")
        from gi.repository import GLib, Nice
    except (ImportError, ValueError) as e:
        fail("libnice's Python bindings are missing (python3-gi, gir1.2-nice-0.1): %s" % e)

    argv = [a.relay, "-secret", SECRET, "-public-ip", RELAY_IP, "-port=%d" % PORT, "-min-port=49160",
            "-max-port=49260"]
    env = dict(os.environ, ZJO_RELAY_TURN_LOG="info")
    with RelayProcess(argv, lambda: udp_bound(PORT) and tcp_listening(RELAY_IP, PORT), env=env) as relay:
        context = GLib.MainContext.default()

        def pump(until, what):
            deadline = time.monotonic() + DEADLINE_S
            while not until():
                if time.monotonic() > deadline:
                    fail("%s over TURN/%s within %d s:\n%s" % (what, a.transport.upper(), DEADLINE_S,
                                                               relay.stderr()[-2000:]))
                context.iteration(False) or time.sleep(0.005)

        try:
            exchange(a.transport, pump, Nice, context)
        except Exception:
            print(relay.stderr()[-4000:], file=sys.stderr)
            raise


if __name__ == "__main__":
    run(main, say_pass=True)
