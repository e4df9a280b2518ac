"""coturn's TURN client and echo peer against the relay: every message sent
through the relay must come back."""

import argparse
import re
import subprocess

from e2e_support import (PEER_IP, RELAY_IP, SECRET, Relay, check, fail, require_namespace, run_test, run_uclient,
                         udp_bound, wait_until)

PEER_PORT = 3480


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True, help="path of the relay program, or coturn")
    ap.add_argument("--transport", choices=["udp", "tcp"], required=True)
    ap.add_argument("--mode", choices=["channel", "send", "client-to-client"], required=True,
                    help="ChannelData or Send indications to the echo peer, or pairs of clients that reach each "
                         "other through their relayed addresses")
    ap.add_argument("--messages", type=int, default=200, help="messages per client")
    ap.add_argument("--clients", type=int, default=1, help="clients at once, each with its own allocation")
    a = ap.parse_args()
    require_namespace()

    peer = subprocess.Popen(["turnutils_peer", "-L", PEER_IP, "-p", str(PEER_PORT)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until("the echo peer", lambda: udp_bound(PEER_PORT))
        with Relay(a.relay) as relay:
            # -c: one allocation per client (no RTCP companion); -s: Send
            # indications instead of channels; -z: milliseconds between messages.
            argv = ["turnutils_uclient", "-W", SECRET, "-n", str(a.messages), "-m", str(a.clients), "-z", "5", "-c",
                    "-p", str(relay.port)]
            if a.mode == "client-to-client":
                argv.append("-y")
            else:
                argv += ["-e", PEER_IP, "-r", str(PEER_PORT)]
            if a.transport == "tcp":
                argv.append("-t")
            if a.mode == "send":
                argv.append("-s")
            argv.append(RELAY_IP)
            status, out, totals = run_uclient(argv, relay)
            lost = re.findall(r"Total lost packets (\d+)", out)
            if status != 0 or not totals or not lost:
                fail("turnutils_uclient status %d, no summary:\n%s\nrelay:\n%s"
                     % (status, out[-3000:], relay.stderr()))
            sent, received = totals
            # With -y, -m counts the pairs; both clients of a pair send.
            total = a.messages * a.clients * (2 if a.mode == "client-to-client" else 1)
            check(sent == total and received == total and lost[-1] == "0",
                  "sent %d, received %d of %d, lost %s:\n%s\nrelay:\n%s"
                  % (sent, received, total, lost[-1], out[-3000:], relay.stderr()))
            status = relay.stop()
            if relay.kind == "ours":
                check(status == 0, "relay ended with status %d after SIGINT" % status)
                check(relay.stdout() == "", "relay wrote to standard output: " + relay.stdout())
        print("ok: %d of %d messages from %d %s came back over %s with %s"
              % (received, total, a.clients, "pair(s)" if a.mode == "client-to-client" else "client(s)", a.transport, {"send": "Send indications", "channel": "channels"}.get(a.mode, "relay to relay")))
    finally:
        peer.kill()
        peer.wait()


if __name__ == "__main__":
    run_test(main)
