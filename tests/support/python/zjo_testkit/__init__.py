"""The Python side of the test kit, shared by the end-to-end, soak and
Windows tests and the fuzz corpus generator:

    checks  Failure, check, run(body): a failed check ends with status 1
    client  TurnClient (UDP or TCP), EchoPeer, Listener
    layout  the addresses and secret of the soak-style namespace
    netns   enter(): re-run this script in a network namespace of its own
    proc    figures of a process and of this namespace read from /proc
    relay   RelayProcess (any server as a process), Relay (ours, with figures)
    wire    STUN/TURN encoder and decoder, credentials, the nonce format

Each suite's support module and each tool or script puts tests/support/python on
sys.path itself (one line), since they all run as plain scripts: from CTest,
from scripts/*.sh, by hand, and again under unshare."""
