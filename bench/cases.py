"""The benchmark cases: what the load generator does in each, for which
servers and on which configuration ("1": one thread on one core, "all": one
per server core). A case's generator arguments follow from its fields."""

from dataclasses import dataclass

TURN_AND_RAW = ("ours", "coturn", "forwarder")
TURN_ONLY = ("ours", "coturn")
WINE_LOOPS = ("1", "all")  # the Windows build's figures: one loop against one per server core
# The generator's test for each kind of case.
TESTS = {"rtps": "traffic", "latency": "traffic", "allocrate": "allocrate", "memory": "hold"}


@dataclass
class Case:
    id: str
    kind: str  # rtps, latency, allocrate or memory
    config: str  # "1" or "all"
    servers: tuple
    allocations: int
    size: int = None  # bytes per packet, for traffic
    transport: str = "udp"
    mode: str = "channel"  # or "send": Send and Data indications
    rate: int = None  # round trips per second; 0 floods
    window: int = None  # packets in flight
    concurrency: int = None  # handshakes in flight per generator thread
    hold_seconds: int = None

    @property
    def args(self):
        a = ["--test", TESTS[self.kind]]
        if self.transport != "udp":
            a += ["--transport", self.transport]
        if self.mode != "channel":
            a += ["--mode", self.mode]
        for flag, value in (("--size", self.size), ("--allocations", self.allocations), ("--rate", self.rate),
                            ("--window", self.window), ("--concurrency", self.concurrency),
                            ("--hold-seconds", self.hold_seconds)):
            if value is not None:
                a += [flag, str(value)]
        return a

    def describe(self):
        """The figure's name in the report's tables."""
        if self.kind == "rtps":
            return "round trips/s, %s%s, %d B, %d alloc%s" % (
                self.transport.upper(), ", Send/Data indications" if self.mode == "send" else "",
                self.size, self.allocations, "" if self.allocations == 1 else "s")
        if self.kind == "latency" and self.allocations == 1:
            return "round trip (µs), closed loop: one packet in flight, UDP, 100 B, 1 alloc,"
        if self.kind == "latency":
            return "round trip (µs) at a fixed 10,000/s, UDP, 100 B, 100 allocs,"
        if self.kind == "allocrate":
            return "allocations/s (1000 allocations, 401 → Allocate → success)"
        return "resident memory per allocation (bytes; 10,000 allocs with permission + channel)"


def flood(allocations):
    """Enough in flight to keep every stage busy: 256, and at least two per client."""
    return dict(rate=0, window=max(256, 2 * allocations))


def case_list(quick):
    cases = []
    if quick:
        rtps = [("1", 100, 1), ("1", 100, 100), ("1", 100, 1000), ("1", 1200, 100), ("all", 100, 1000)]
    else:
        rtps = [(c, s, a) for c in ("1", "all") for s in (100, 1200) for a in (1, 100, 1000)]
    for config, size, allocs in rtps:
        cases.append(Case("rtps-udp-%d-%d" % (size, allocs), "rtps", config, TURN_AND_RAW, allocs, size,
                          **flood(allocs)))
    for config in ("1",) if quick else ("1", "all"):
        if not quick:
            cases.append(Case("rtps-udp-send-100-100", "rtps", config, TURN_ONLY, 100, 100, mode="send",
                              **flood(100)))
        cases.append(Case("rtps-tcp-100-100", "rtps", config, TURN_ONLY, 100, 100, transport="tcp", **flood(100)))
    for config in ("1",) if quick else ("1", "all"):
        cases += [
            Case("latency-closed-udp-100-1", "latency", config, TURN_AND_RAW, 1, 100, rate=0, window=1),
            Case("latency-udp-100-100", "latency", config, TURN_AND_RAW, 100, 100, rate=10000),
            Case("allocrate-1000", "allocrate", config, TURN_ONLY, 1000, concurrency=16),
            Case("memory-10000", "memory", config, TURN_ONLY, 10000, concurrency=32, hold_seconds=60),
        ]
    # The Windows build under Wine, on one loop and on one per server core.
    for config in WINE_LOOPS:
        for allocs in (100,) if quick else (100, 1000):
            cases.append(Case("wine-udp-100-%d" % allocs, "rtps", config, ("wine",), allocs, 100, **flood(allocs)))
    return cases
