"""The addresses and settings of the namespace that the soak tests, the
Windows stress test and bench/port_range.py make: the relay, its peers, its
clients and a sender that never authenticates, each on an address of its own
on the namespace's loopback."""

RELAY_IP = "198.18.0.1"  # the relay's public address
PEER_IP = "198.18.0.2"  # allowed peers
CLIENT_IP = "198.18.0.3"  # clients
ATTACKER_IP = "198.18.0.4"  # unauthenticated senders
ADDRS = [RELAY_IP, PEER_IP, CLIENT_IP, ATTACKER_IP]
SECRET = "soak shared secret, long enough to resist guessing 7c1f"
REALM = "zjorvane"
PORT = 3478
