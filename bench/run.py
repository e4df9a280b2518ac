#!/usr/bin/python3
"""Benchmark runner: our relay against coturn's turnserver and the raw UDP
forwarder, driven by bench's own load generator, inside a network namespace
that this script makes for itself (nothing it sends can leave the machine).

Each case is measured for every server in turn, A/B(/C) per pair, over
several pairs; the tables give the medians and the per-pair ratios. Every
measurement is bounded in count and time. Writes a Markdown report with a
plot, and every raw result as JSON lines.

Run by scripts/bench.sh (`make bench`); `--quick` is one pair of fewer cases.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import shlex
import shutil
import signal
import socket
import statistics
import threading
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support", "python"))
from zjo_testkit import netns, proc  # noqa: E402
from zjo_testkit.proc import tcp_listening  # noqa: E402
RELAY_IP = "198.18.0.1"      # where clients reach the servers; also the advertised relayed address
CLIENT_IP = "198.18.0.2"     # the generator's clients
PEER_BASE = 10               # echo peers on 198.18.0.10 and up
PEER_ADDRESSES = 8
PORT = 3478
MIN_PORT, MAX_PORT = 20000, 59999      # room for 10,000 allocations and more
EPHEMERAL = "5000 19999"               # the namespace's own ports for clients, apart from the relayed range
SECRET = "bench shared secret"
REALM = "zjorvane"
SERVERS = ("ours", "coturn", "forwarder")
LABEL = {"ours": "ZJ Orvane Relay", "coturn": "coturn turnserver", "forwarder": "raw forwarder",
         "ours-metrics": "ZJ Orvane Relay, metrics on",
         "wine": "ZJ Orvane Relay, Windows build under Wine"}
WINE_LOOPS = ("1", "all")  # the Windows build's figures: one loop against one per server core
# With --metrics, our relay runs with its metrics listener here (outside the
# ephemeral and the relayed ports) and a scraper reads /metrics every second.
METRICS_AT = "127.0.0.1:4641"


def reexec_in_namespace():
    """The whole run lives in a fresh network namespace: it ends with this process."""
    if os.geteuid() != 0:
        sys.exit("bench: needs root to make a network namespace (unshare -n)")
    netns.reexec()


def setup_namespace():
    netns.setup(["198.18.0.%d" % host for host in [1, 2] + list(range(PEER_BASE, PEER_BASE + PEER_ADDRESSES))],
                ports=EPHEMERAL)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by the servers and the generator


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def proc_cpu_seconds(pid):
    """utime + stime of every thread of the process; None once it is gone."""
    try:
        return proc.cpu_seconds(pid)
    except (OSError, IndexError, ValueError):
        return None


def vm_rss_kb(pid):
    try:
        return proc.rss_kb(pid) or None
    except OSError:
        return None


def machine_ticks():
    """(busy, steal, total) jiffies over all CPUs."""
    with open("/proc/stat") as f:
        v = list(map(int, f.readline().split()[1:9]))
    user, nice, system, idle, iowait, irq, softirq, steal = v
    return (user + nice + system + irq + softirq, steal, sum(v))


def udp_port_taken(ip, port):
    """True when ip:port cannot be bound (the probe holds it for a moment)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((ip, port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Plan:
    """Which cores and threads each configuration gets."""

    def __init__(self, args):
        n = os.cpu_count() or 2
        if n < 4:
            sys.exit("bench: needs at least 4 cores")
        # Core 0 is left to the system and this runner; of the rest, three
        # eighths for the server and the others for the generator, whose
        # clients pay a system call per packet and socket as the server does,
        # so that it keeps ahead of a server on all of its cores.
        share = max(1, (n - 1) * 3 // 8)
        self.server_all = list(range(1, 1 + share))
        self.server_one = [1]
        self.generator = list(range(1 + share, n))
        self.peer_threads = max(1, round(len(self.generator) * 0.45))
        self.client_threads = max(1, len(self.generator) - self.peer_threads)
        self.configs = {"1": (1, self.server_one), "all": (len(self.server_all), self.server_all)}
        self.nice = args.nice
        self.sched = args.sched
        self.threads_opt = args.relay_threads_opt
        self.threads_env = args.relay_threads_env
        self.windows_exe = args.windows_exe
        self.wine = args.wine
        self.wine_prefix = None  # made inside the namespace before the first Wine run


def cores_text(cores):
    return ",".join(map(str, cores))


def server_argv(plan, server, threads, build):
    if server in ("ours", "ours-metrics"):
        if server == "ours" and plan.off_build:
            build = plan.off_build
        argv = [os.path.join(build, "zjorvane-relay"), "-secret", SECRET, "-public-ip", RELAY_IP,
                "-port", str(PORT), "-min-port", str(MIN_PORT), "-max-port", str(MAX_PORT)]
        if plan.threads_opt:
            argv += [a.replace("{n}", str(threads)) for a in plan.threads_opt.split()]
        return argv
    if server == "wine":
        return [plan.wine, plan.windows_exe, "-secret", SECRET, "-public-ip", RELAY_IP,
                "-port", str(PORT), "-min-port", str(MIN_PORT), "-max-port", str(MAX_PORT)]
    if server == "coturn":
        return ["turnserver", "-n", "--use-auth-secret", "--static-auth-secret=" + SECRET, "--realm=" + REALM,
                "--listening-port=%d" % PORT, "--listening-ip=" + RELAY_IP, "--relay-ip=" + RELAY_IP,
                "--min-port=%d" % MIN_PORT, "--max-port=%d" % MAX_PORT, "--no-tls", "--no-dtls", "--no-cli",
                "--relay-threads=%d" % threads, "--log-file=/dev/null", "--simple-log", "--no-stdout-log"]
    return [os.path.join(build, "zjo-forwarder"), "-port", str(PORT), "-threads", str(threads)]


def pinned(plan, cores, argv, sched=None):
    if (sched or plan.sched) == "fifo":
        # Real-time priority: crisp wake-ups, but it starves other work on those cores; for a quiet machine.
        return ["chrt", "-f", "10", "taskset", "-c", cores_text(cores)] + argv
    return ["nice", "-n", str(plan.nice), "taskset", "-c", cores_text(cores)] + argv


class Server:
    def __init__(self, plan, server, config, build, logdir, tag):
        self.server = server
        threads, cores = plan.configs[config]
        # Wine's server and the relay wait on each other: under SCHED_FIFO on
        # shared cores one would starve the other, so Wine runs at nice.
        sched = "nice" if server == "wine" else None
        self.argv = pinned(plan, cores, server_argv(plan, server, threads, build), sched)
        env = dict(os.environ)
        self.env = {}
        self.plan = plan
        if server in ("ours", "ours-metrics") and plan.threads_env:
            self.env[plan.threads_env] = str(threads)
        if server == "ours-metrics":
            self.env["ZJO_RELAY_METRICS"] = METRICS_AT
        if server == "wine":
            self.env["ZJO_RELAY_TURN_THREADS"] = str(threads)
        env.update(self.env)
        self.scraper = None
        if server == "wine":
            # Wine's own server does the socket work of every Wine process:
            # it is started for each run, on the relay's cores.
            env.update(wine_env(plan))
            subprocess.run(pinned(plan, cores, [wineserver_path(plan), "-p"], sched), env=env, check=True,
                           stdin=subprocess.DEVNULL)
        self.log_path = os.path.join(logdir, tag + ".log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env)
        deadline = time.monotonic() + (60 if server == "wine" else 10)
        while not (udp_port_taken(RELAY_IP, PORT) and (server == "forwarder" or tcp_listening(RELAY_IP, PORT))):
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended with status %d before listening: %s"
                                   % (server, self.proc.returncode, self.log_tail()))
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("%s not listening in time" % server)
            time.sleep(0.02)
        time.sleep(0.25)  # let every thread of the server settle
        if server == "ours-metrics":
            self.scraper = Scraper()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Returns the exit status, or None when it had to be killed."""
        if self.scraper:
            self.scraper.stop()
        status = self.proc.poll()
        if status is None:
            # Under Wine, SIGINT is the console's Ctrl+C.
            self.proc.send_signal(signal.SIGINT if self.server == "wine" else signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                status = None
        if self.server == "wine":
            subprocess.run([wineserver_path(self.plan), "-k"], env=wine_env(self.plan), stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.log.close()
        return status

    def log_tail(self, n=5):
        try:
            with open(self.log_path, "rb") as f:
                return " | ".join(f.read().decode(errors="replace").splitlines()[-n:])
        except OSError:
            return ""

    def error_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return 0, ""
        errs = [l for l in text.splitlines() if "ERROR" in l]
        return len(errs), (errs[0] if errs else "")


class Scraper:
    """Reads /metrics of the server once a second, as Prometheus would, until stopped."""

    def __init__(self):
        self.done = threading.Event()
        self.scrapes = 0
        self.failures = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import urllib.request
        while not self.done.wait(1.0):
            try:
                with urllib.request.urlopen("http://%s/metrics" % METRICS_AT, timeout=2) as r:
                    r.read()
                self.scrapes += 1
            except OSError:
                self.failures += 1

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)


def metrics_table(records, cases, pairs):
    """Our relay with metrics off and on (scraped each second), per pair and as medians."""
    out = ["| figure | metrics off | metrics on | on/off per pair | median on/off |", "|---|---:|---:|---|---:|"]
    for case in cases:
        for suffix, field, higher in FIGURES[case["kind"]]:
            recs = [r for r in records if r["case"] == case["id"] and r["config"] == case["config"]]
            per = {s: {r["pair"]: value_of(r, field) for r in recs if r["server"] == s} for s in ("ours", "ours-metrics")}
            rs = []
            for p in range(pairs):
                a, b = per["ours-metrics"].get(p), per["ours"].get(p)
                rs.append(a / b if a is not None and b else None)
            per_text, med = ratio_text(rs)
            out.append("| %s%s (%s) | %s | %s | %s | %s |" % (
                describe(case), suffix, "one thread" if case["config"] == "1" else "all cores",
                fmt(median(list(per["ours"].values())), field), fmt(median(list(per["ours-metrics"].values())), field),
                per_text, med))
    return "\n".join(out)


def wineserver_path(plan):
    return shutil.which("wineserver") or os.path.join(os.path.dirname(os.path.realpath(plan.wine)), "wineserver")


def wine_env(plan):
    return {"WINEPREFIX": plan.wine_prefix or "", "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}


def wine_ready(plan):
    """A fresh Wine prefix inside the namespace; False when Wine or the Windows build is missing."""
    if plan.wine_prefix:
        return True
    if not os.access(plan.wine, os.X_OK) or not os.path.exists(plan.windows_exe):
        return False
    plan.wine_prefix = tempfile.mkdtemp(prefix="zjo-bench-wine.")
    env = dict(os.environ, **wine_env(plan))
    subprocess.run([plan.wine, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([wineserver_path(plan), "-k"], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return True


def case_list(quick):
    """(id, kind, generator arguments, servers, configs)."""
    cases = []
    turn_and_raw = ("ours", "coturn", "forwarder")
    turn_only = ("ours", "coturn")
    def flood(allocs):
        # Enough in flight to keep every stage busy: 256, and at least two per client.
        return ["--rate", "0", "--window", str(max(256, 2 * allocs))]
    if quick:
        rtps = [("1", 100, 1), ("1", 100, 100), ("1", 100, 1000), ("1", 1200, 100), ("all", 100, 1000)]
    else:
        rtps = [(c, s, a) for c in ("1", "all") for s in (100, 1200) for a in (1, 100, 1000)]
    for config, size, allocs in rtps:
        cases.append(dict(id="rtps-udp-%d-%d" % (size, allocs), kind="rtps", config=config, servers=turn_and_raw,
                          size=size, allocations=allocs, transport="udp", mode="channel",
                          args=["--test", "traffic", "--size", str(size), "--allocations", str(allocs)] + flood(allocs)))
    extra_configs = ("1",) if quick else ("1", "all")
    for config in extra_configs:
        if not quick:
            cases.append(dict(id="rtps-udp-send-100-100", kind="rtps", config=config, servers=turn_only, size=100,
                              allocations=100, transport="udp", mode="send",
                              args=["--test", "traffic", "--mode", "send", "--size", "100", "--allocations", "100"]
                              + flood(100)))
        cases.append(dict(id="rtps-tcp-100-100", kind="rtps", config=config, servers=turn_only, size=100,
                          allocations=100, transport="tcp", mode="channel",
                          args=["--test", "traffic", "--transport", "tcp", "--size", "100", "--allocations", "100"]
                          + flood(100)))
    for config in ("1", "all"):
        cases.append(dict(id="latency-closed-udp-100-1", kind="latency", config=config, servers=turn_and_raw,
                          size=100, allocations=1, transport="udp", mode="channel",
                          args=["--test", "traffic", "--size", "100", "--allocations", "1", "--rate", "0",
                                "--window", "1"]))
        cases.append(dict(id="latency-udp-100-100", kind="latency", config=config, servers=turn_and_raw, size=100,
                          allocations=100, transport="udp", mode="channel",
                          args=["--test", "traffic", "--size", "100", "--allocations", "100", "--rate", "10000"]))
        cases.append(dict(id="allocrate-1000", kind="allocrate", config=config, servers=turn_only, allocations=1000,
                          transport="udp", args=["--test", "allocrate", "--allocations", "1000",
                                                 "--concurrency", "16"]))
        cases.append(dict(id="memory-10000", kind="memory", config=config, servers=turn_only, allocations=10000,
                          transport="udp", args=["--test", "hold", "--allocations", "10000", "--concurrency", "32",
                                                 "--hold-seconds", "60"]))
        if quick:
            break
    # The Windows build under Wine, on one loop and on one per server core.
    for config in WINE_LOOPS:
        for allocs in ((100,) if quick else (100, 1000)):
            cases.append(dict(id="wine-udp-100-%d" % allocs, kind="rtps", config=config, servers=("wine",),
                              size=100, allocations=allocs, transport="udp", mode="channel",
                              args=["--test", "traffic", "--size", "100", "--allocations", str(allocs)]
                              + flood(allocs)))
    return cases


def describe(case):
    if case["kind"] == "rtps":
        what = "round trips/s, %s%s, %d B, %d alloc%s" % (
            case["transport"].upper(), ", Send/Data indications" if case["mode"] == "send" else "",
            case["size"], case["allocations"], "" if case["allocations"] == 1 else "s")
        return what
    if case["kind"] == "latency" and case["allocations"] == 1:
        return "round trip (µs), closed loop: one packet in flight, UDP, 100 B, 1 alloc,"
    if case["kind"] == "latency":
        return "round trip (µs) at a fixed 10,000/s, UDP, 100 B, 100 allocs,"
    if case["kind"] == "allocrate":
        return "allocations/s (1000 allocations, 401 → Allocate → success)"
    return "resident memory per allocation (bytes; 10,000 allocs with permission + channel)"


def run_one(plan, build, logdir, case, server, pair):
    tag = "%s-%s-%s-p%d" % (case["id"], case["config"], server, pair)
    gen_args = list(case["args"])
    if server == "forwarder":
        gen_args += ["--target", "raw"]
    gen_args += ["--server", "%s:%d" % (RELAY_IP, PORT), "--client-ip", CLIENT_IP,
                 "--peer-ip", "198.18.0.%d" % PEER_BASE, "--peer-threads", str(min(plan.peer_threads, PEER_ADDRESSES)),
                 "--threads", str(plan.client_threads), "--secret", SECRET,
                 "--warmup", "0.5", "--duration", "2"]
    gen_argv = pinned(plan, plan.generator, [os.path.join(build, "zjo-loadgen")] + gen_args)
    rec = dict(case=case["id"], kind=case["kind"], config=case["config"], server=server, pair=pair,
               describe=describe(case), generator_argv=gen_argv)
    if server == "wine" and not wine_ready(plan):
        rec["error"] = "no Wine (%s) or no Windows build (%s)" % (plan.wine, plan.windows_exe)
        return rec
    try:
        srv = Server(plan, server, case["config"], build, logdir, tag)
    except RuntimeError as e:
        rec["error"] = str(e)
        return rec
    rec["server_argv"] = ["%s=%s" % kv for kv in srv.env.items()] + srv.argv
    pid = srv.proc.pid
    rec["rss_before_kb"] = vm_rss_kb(pid)
    marks = {}
    result = None
    gen = subprocess.Popen(gen_argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The generator bounds itself; this watchdog bounds it again should it hang.
    timed_out = []
    watchdog = threading.Timer(150, lambda: (timed_out.append(True), gen.kill()))
    watchdog.start()
    try:
        for line in gen.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            ev = msg.get("event")
            if ev in ("measure-start", "measure-end"):
                marks[ev] = (time.monotonic(), proc_cpu_seconds(pid), machine_ticks())
            elif ev == "ready":
                time.sleep(0.5)  # let the server finish its own bookkeeping of the last allocations
                rec["rss_after_kb"] = vm_rss_kb(pid)
                result = msg
                gen.stdin.close()
            else:
                result = msg
        gen.wait()
    except BaseException:
        gen.kill()
        gen.wait()
        srv.stop()
        raise
    finally:
        watchdog.cancel()
    if timed_out:
        rec["error"] = "generator still running after 150 s: killed"
    rec["generator_status"] = gen.returncode
    err = gen.stderr.read().decode(errors="replace").strip()
    if err:
        rec["generator_stderr"] = err[-500:]
    rec["server_alive_after"] = srv.alive()
    scraper = srv.scraper
    status = srv.stop()
    if scraper:
        rec["scrapes"], rec["scrape_failures"] = scraper.scrapes, scraper.failures
    rec["server_exit"] = status
    rec["server_errors"], rec["server_first_error"] = srv.error_lines()
    if not rec["server_alive_after"]:
        rec["server_crash"] = srv.log_tail()
    if result:
        rec["result"] = result
    if "measure-start" in marks and "measure-end" in marks:
        t0, c0, m0 = marks["measure-start"]
        t1, c1, m1 = marks["measure-end"]
        if c0 is not None and c1 is not None and t1 > t0:
            rec["server_cpu_cores"] = (c1 - c0) / (t1 - t0)
        total = m1[2] - m0[2]
        if total > 0:
            rec["machine_busy"] = (m1[0] - m0[0]) / total
            rec["machine_steal"] = (m1[1] - m0[1]) / total
    return rec


def value_of(rec, field):
    r = rec.get("result") or {}
    if field == "per_alloc_bytes":
        a, b, n = rec.get("rss_after_kb"), rec.get("rss_before_kb"), r.get("ready")
        return (a - b) * 1024.0 / n if a is not None and b is not None and n else None
    if field == "rtps_per_cpu":
        cpu = rec.get("server_cpu_cores")
        return r["rtps"] / cpu if r.get("rtps") and cpu else None
    return r.get(field)


FIGURES = {  # kind -> [(row suffix, field, higher is better)]
    "rtps": [("", "rtps", True), (" per server CPU-second", "rtps_per_cpu", True)],
    "latency": [(" p50", "p50_us", False), (" p99", "p99_us", False)],
    "allocrate": [("", "allocs_per_s", True)],
    "memory": [("", "per_alloc_bytes", False)],
}


def fmt(v, field):
    if v is None:
        return "–"
    if field in ("p50_us", "p99_us"):
        return "%.0f" % v
    if v >= 100:
        return "{:,.0f}".format(v)
    return "%.3g" % v


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def summarize(records, cases, pairs):
    """Rows per configuration: medians per server and per-pair ratios."""
    rows = {"1": [], "all": []}
    for case in cases:
        for suffix, field, higher in FIGURES[case["kind"]]:
            recs = [r for r in records if r["case"] == case["id"] and r["config"] == case["config"]]
            per = {s: {r["pair"]: value_of(r, field) for r in recs if r["server"] == s} for s in case["servers"]}
            ratios = {}
            for other in ("coturn", "forwarder"):
                if other not in case["servers"]:
                    continue
                rs = []
                for p in range(pairs):
                    a, b = per["ours"].get(p), per[other].get(p)
                    rs.append(a / b if a is not None and b else None)
                ratios[other] = rs
            gen = [r["result"].get("gen_cpu_cores") for r in recs if r.get("result")]
            busy = [r["result"].get("gen_max_thread_busy") for r in recs if r.get("result")]
            srv_cpu = {s: median([r.get("server_cpu_cores") for r in recs if r["server"] == s]) for s in case["servers"]}
            loss = {s: median([(r.get("result") or {}).get("loss_ratio") for r in recs if r["server"] == s])
                    for s in case["servers"]}
            rows[case["config"]].append(dict(
                name=case["describe"] if "describe" in case else describe(case),
                suffix=suffix, field=field, higher=higher, kind=case["kind"], case=case,
                medians={s: median(list(per[s].values())) for s in case["servers"]}, per=per,
                ratios=ratios, gen_cpu=median(gen), gen_busy=median(busy), srv_cpu=srv_cpu, loss=loss))
    return rows


def ratio_text(rs):
    good = [r for r in rs if r is not None]
    if not good:
        return "–", "–"
    return ", ".join("%.2f" % r if r is not None else "–" for r in rs), "**%.2f**" % statistics.median(good)


def table(rows, pairs):
    out = ["| figure | ours | coturn | forwarder | ours/coturn per pair | median | ours/forwarder median "
           "| server CPU (cores) ours / coturn / fwd | loss ours / coturn / fwd | generator CPU (cores) / busiest thread |",
           "|---|---:|---:|---:|---|---:|---:|---|---|---|"]
    for row in rows:
        m = row["medians"]
        per, med = ratio_text(row["ratios"].get("coturn", []))
        fmed = ratio_text(row["ratios"].get("forwarder", []))[1] if "forwarder" in row["ratios"] else "–"
        srv = " / ".join(("%.2f" % row["srv_cpu"][s]) if row["srv_cpu"].get(s) is not None else "–"
                         for s in SERVERS)
        loss = " / ".join(("%.1f%%" % (100 * row["loss"][s])) if row["loss"].get(s) is not None else "–"
                          for s in SERVERS)
        gen = ("%.2f / %.0f%%" % (row["gen_cpu"], 100 * (row["gen_busy"] or 0))) if row["gen_cpu"] is not None else "–"
        if row["kind"] not in ("rtps", "latency"):
            srv, loss = "–", "–"
            if row["kind"] == "memory":
                gen = "–"
        out.append("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            row["name"], row["suffix"], fmt(m.get("ours"), row["field"]), fmt(m.get("coturn"), row["field"]),
            fmt(m.get("forwarder"), row["field"]), per, med, fmed, srv, loss, gen))
    return "\n".join(out)


def wine_table(rows_by_config, pairs):
    """The Windows build on one loop against one loop per server core, pair by pair."""
    by_case = {}
    for config in WINE_LOOPS:
        for row in rows_by_config[config]:
            if row["case"]["servers"] == ("wine",) and row["field"] == "rtps":
                by_case.setdefault(row["case"]["id"], {})[config] = row
    if not by_case:
        return None
    out = ["| figure | 1 loop | N loops | N loops / 1 loop per pair | median | server CPU (cores) 1 / N "
           "| loss 1 / N |", "|---|---:|---:|---|---:|---|---|"]
    for cid, rows in sorted(by_case.items()):
        one, alln = rows.get("1"), rows.get("all")
        if one is None or alln is None:
            continue
        a = one["per"]["wine"]
        b = alln["per"]["wine"]
        rs = [(b.get(p) / a.get(p)) if a.get(p) and b.get(p) is not None else None for p in range(pairs)]
        per, med = ratio_text(rs)
        cpu = " / ".join("%.2f" % r["srv_cpu"]["wine"] if r["srv_cpu"].get("wine") is not None else "–"
                         for r in (one, alln))
        loss = " / ".join("%.1f%%" % (100 * r["loss"]["wine"]) if r["loss"].get("wine") is not None else "–"
                          for r in (one, alln))
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            one["name"], fmt(one["medians"]["wine"], "rtps"), fmt(alln["medians"]["wine"], "rtps"), per, med, cpu,
            loss))
    return "\n".join(out)


def notes(records):
    out = []
    groups = {}
    for r in records:
        res = r.get("result") or {}
        if r["kind"] in ("rtps", "latency") and res.get("sent_total"):
            groups.setdefault((r["case"], r["config"], r["server"]), []).append(res)
    for (case, config, server), results in sorted(groups.items()):
        losses = [x.get("loss_ratio", 0) for x in results]
        if median(losses) and median(losses) >= 0.005:
            out.append("- %s (%s, %s): lost %.1f%% of the packets sent (median of %d runs; highest %.1f%%)%s"
                       % (case, server, "one thread" if config == "1" else "all cores", 100 * median(losses),
                          len(losses), 100 * max(losses),
                          "; whole windows lost %d times" % sum(x.get("stalls", 0) for x in results)
                          if any(x.get("stalls") for x in results) else ""))
    for r in records:
        res = r.get("result") or {}
        tag = "%s (%s, %s, pair %d)" % (r["case"], r["server"], "one thread" if r["config"] == "1" else "all cores",
                                        r["pair"] + 1)
        if r.get("error"):
            out.append("- %s: %s" % (tag, r["error"]))
        elif r.get("generator_status") not in (0, None):
            how = ("ended by signal %d" % -r["generator_status"]) if r["generator_status"] < 0 else \
                ("exited with status %d" % r["generator_status"])
            out.append("- %s: the generator %s%s; no figure for this run"
                       % (tag, how, " (not sent by this runner, which only ever kills with signal 9)"
                          if r["generator_status"] not in (-9,) and r["generator_status"] < 0 else ""))
        if r.get("server_crash") is not None and not r.get("server_alive_after", True):
            out.append("- %s: the server was not running after the measurement: %s" % (tag, r["server_crash"]))
        if r.get("server_exit") not in (0, None) and r["server"] != "coturn":
            out.append("- %s: the server exited with status %s on %s" % (
                tag, r["server_exit"], "Ctrl+C" if r["server"] == "wine" else "SIGTERM"))
        if res.get("failed"):
            out.append("- %s: %d of %d handshakes failed (by error code, 0 = timeout: %s)"
                       % (tag, res["failed"], res.get("allocations", 0), json.dumps(res.get("failures_by_code"))))
        if res.get("integrity_failures"):
            out.append("- %s: %d responses with a wrong MESSAGE-INTEGRITY" % (tag, res["integrity_failures"]))
        if r.get("server_errors") and r["server"] in ("ours", "wine"):
            out.append("- %s: %d error lines from the relay, first: `%s`"
                       % (tag, r["server_errors"], r["server_first_error"][:200]))
        if res.get("disconnects"):
            out.append("- %s: %d TCP connections closed by the server" % (tag, res["disconnects"]))
    return out


def plot(rows_by_config, path, plan):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 2, figsize=(11, 8), sharex=True)
    for col, config in enumerate(("1", "all")):
        for rowi, size in enumerate((100, 1200)):
            ax = axes[rowi][col]
            for server, style in (("ours", "o-"), ("coturn", "s-"), ("forwarder", "^--")):
                pts = []
                for row in rows_by_config[config]:
                    c = row["case"]
                    if row["field"] == "rtps" and c["transport"] == "udp" and c["mode"] == "channel" \
                            and c["size"] == size and row["medians"].get(server) is not None:
                        pts.append((c["allocations"], row["medians"][server]))
                pts.sort()
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], style, label=LABEL[server])
            ax.set_xscale("log")
            ax.set_title("%d B, %s" % (size, "one thread (1 core)" if config == "1"
                                       else "all cores (%d threads)" % plan.configs["all"][0]))
            ax.set_xlabel("allocations")
            ax.set_ylabel("relayed round trips / s")
            ax.grid(True, alpha=0.3)
            ax.set_ylim(bottom=0)
            if ax.get_lines():
                ax.legend(fontsize=8)
    fig.suptitle("UDP ChannelData round trips per second (median of pairs)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def report(args, plan, cases, records, started, load_before, load_after, md_path, png_path):
    rows = summarize(records, cases, args.pairs)
    have_plot = False
    try:
        plot(rows, png_path, plan)
        have_plot = True
    except Exception as e:  # the tables stand without the plot
        print("bench: no plot: %s" % e, file=sys.stderr)
    mem_total = ""
    try:
        mem_total = "%.1f GiB" % (os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30)
    except (ValueError, OSError):
        pass
    ex = {}
    for r in records:
        if r.get("server_argv") and (r["server"], r["config"]) not in ex:
            ex[(r["server"], r["config"])] = r["server_argv"]
    gen_example = next((r["generator_argv"] for r in records if r["kind"] == "rtps"), [])
    busy = [r.get("machine_busy") for r in records if r.get("machine_busy") is not None]
    steal = [r.get("machine_steal") for r in records if r.get("machine_steal") is not None]
    threads_all = plan.configs["all"][0]
    lines = [
        "# Benchmarks",
        "",
        "Written by `bench/run.py` (%s mode, %d pair%s) on %s UTC; raw results: `%s`."
        % ("quick" if args.quick else "full", args.pairs, "" if args.pairs == 1 else "s",
           started.strftime("%Y-%m-%d %H:%M"), os.path.relpath(args.results, REPO)),
        "",
        "## Machine",
        "",
        "- `nproc`: %d; CPU: %s; memory: %s" % (os.cpu_count(), cpu_model(), mem_total),
        "- `uname -r`: %s" % platform.release(),
        "- load average before / after the run: %s / %s" % (load_before, load_after),
        "- whole machine busy during the measurement windows (all CPUs, everything on the machine): median %.0f%%, "
        "hypervisor steal median %.1f%%" % (100 * (median(busy) or 0), 100 * (median(steal) or 0)),
        "",
        "The machine is shared with other work; each case therefore runs the servers alternately within each "
        "pair, and the tables give medians and per-pair ratios rather than single runs. "
        + ("This run used SCHED_FIFO (`--sched fifo`): the servers and the generator preempt the other work, so "
           "a server that has work gets its cores at once and the rates measure the server rather than the "
           "scheduler." if plan.sched == "fifo" else
           "This run used `nice` (the default): on a busy machine a server then does not always get its whole core "
           "(see the server CPU column), so compare the rates per server CPU-second as well, or run with "
           "`--sched fifo` (`ZJO_BENCH_SCHED=fifo`) where starving other work for the run is acceptable."),
        "",
        "## How it is measured",
        "",
        "- Everything runs in a network namespace of the runner's own (`unshare -n`): loopback up, the servers at "
        "%s:%d (UDP and TCP), the generator's clients at %s, its UDP echo peers at 198.18.0.%d–%d; "
        "ephemeral ports %s, relayed ports %d–%d." % (RELAY_IP, PORT, CLIENT_IP, PEER_BASE,
                                                       PEER_BASE + PEER_ADDRESSES - 1, EPHEMERAL.replace(" ", "–"),
                                                       MIN_PORT, MAX_PORT),
        "- Cores: the server is pinned with `taskset` to core %s for the one-thread figures and to cores %s "
        "(%d threads) for the all-cores figures; the generator always runs on cores %s (%d client threads, %d echo "
        "peer threads); core 0 is left to the system. All of them run %s."
        % (cores_text(plan.server_one), cores_text(plan.server_all), threads_all, cores_text(plan.generator),
           plan.client_threads, plan.peer_threads,
           "under SCHED_FIFO (`chrt -f 10`)" if plan.sched == "fifo" else "at `nice -n %d`" % plan.nice),
        "- Thread counts: coturn `--relay-threads=N`, the forwarder `-threads N`, our relay %s." % (
            " and ".join(x for x in (("`%s=N` in its environment" % plan.threads_env) if plan.threads_env else "",
                                     ("`%s`" % plan.threads_opt) if plan.threads_opt else "") if x)
            or "its own default (no thread setting passed)"),
        "- Generator (`zjo-loadgen`): each client takes the 401 challenge, sends Allocate with time-limited "
        "credentials (username `<expiry>:bench`, password base64(HMAC-SHA1(secret, username)), key "
        "MD5(username:realm:password)), then CreatePermission and ChannelBind towards its echo peer, then "
        "ChannelData (or Send indications) carrying a send time stamp. Round trip = client → server → peer → "
        "server → client.",
        "- Round trips per second: open loop, flood with 256 packets in flight over all clients and at least two "
        "per client, 0.5 s warm-up, 2 s measured. Latency: open loop at a fixed 10,000 round trips/s over 100 "
        "allocations, and closed loop (one packet in flight) with one allocation. Allocation rate: 1000 full handshakes (401 → Allocate → success), 16 in flight per "
        "generator thread. Memory: VmRSS of the server from /proc/PID/status before and after 10,000 allocations "
        "each with a permission and a channel, divided by 10,000.",
        "- The raw forwarder (`zjo-forwarder`) is the limit of this machine for the same traffic: one socket per "
        "client towards its peer, datagrams passed through unchanged, batched with recvmmsg/sendmmsg; no TURN.",
        "- Under SCHED_FIFO the kernel's real-time throttling (95% of each second) caps every server at about "
        "0.95 of a core per thread; the cap is the same for all three servers." if plan.sched == "fifo" else None,
        "- Server CPU is the server process's utime+stime over the measured window; generator CPU is its own "
        "getrusage over the same window (all its threads) and the busiest generator thread's share of one core.",
        "",
        "Server command lines (one-thread and all-cores variants differ only in cores and thread count):",
        "",
    ]
    lines = [l for l in lines if l is not None]
    for (server, config), argv in sorted(ex.items()):
        if config == "1":
            lines.append("- %s: `%s`" % (LABEL[server], shlex.join(argv)))
    lines += ["", "Generator, for example: `%s`" % shlex.join(gen_example), ""]
    for config, title in (("1", "One thread (server on core %s)" % cores_text(plan.server_one)),
                          ("all", "All cores (server on cores %s, %d threads)" % (cores_text(plan.server_all),
                                                                                  threads_all))):
        ours_rows = [r for r in rows[config] if r["case"]["servers"] != ("wine",)]
        main_rows = [r for r in ours_rows if r["field"] != "rtps_per_cpu"]
        eff_rows = [r for r in ours_rows if r["field"] == "rtps_per_cpu"]
        if main_rows:
            lines += ["## %s" % title, "", table(main_rows, args.pairs), ""]
        if eff_rows:
            lines += ["Round trips per second of server CPU time (the rate divided by the CPU the server got; "
                      "less sensitive to other work on the machine than the rate itself):", "",
                      table(eff_rows, args.pairs), ""]
    lines += ["Ratios are ours ÷ the other server in each pair: above 1 is better for rates, below 1 is better for "
              "latency and memory.", ""]
    wt = wine_table(rows, args.pairs)
    if wt:
        lines += ["## Windows build under Wine: one loop against %d" % threads_all, "",
                  "`build-windows/zjorvane-relay.exe` (`make windows`) run by Wine (`%s`) in the same namespace, with "
                  "the same generator and cores: one loop on core %s, then %d loops (`ZJO_RELAY_TURN_THREADS`) on "
                  "cores %s; Wine's server process (`wineserver`), which does the socket work of every Wine "
                  "process, is started for each run on the relay's cores, and its CPU time is not in the server "
                  "CPU column; both run at `nice -n %d` even under `--sched fifo`, where one would starve the "
                  "other on a shared core. These figures show how the Windows build scales with its loops, not Windows' speed: "
                  "Wine passes every socket operation through its server, so its rates are far below what the "
                  "same program reaches on Windows." % (plan.wine, cores_text(plan.server_one), threads_all,
                                                       cores_text(plan.server_all), plan.nice), "", wt, ""]
    if have_plot:
        lines += ["## Round trips per second against allocations", "",
                  "![round trips per second](%s)" % os.path.basename(png_path), ""]
    micro = None
    try:
        with open(args.micro) as f:
            micro = json.load(f)
    except (OSError, ValueError, AttributeError, TypeError):
        pass
    if micro:
        lines += ["## Per-message costs without I/O", "",
                  "`zjo-engine-bench` (Google Benchmark, on core %s): the engine handling one datagram of an "
                  "allocation set up as the generator sets it up (fake sockets), authentication of one Allocate "
                  "(nonce, credential check, key, MESSAGE-INTEGRITY), decoding, and the client's credential "
                  "derivation. The end-to-end figures above are dominated by the kernel's cost per packet; these "
                  "show the relay's own share." % cores_text(plan.server_one), "", micro_table(micro), ""]
    n = notes(records)
    lines += ["## Errors, losses and failures seen", "",
              "Losses of at least 0.5% (median over the pairs), then every failed handshake, error line of our "
              "relay, crash or unclean exit:", ""]
    lines += n if n else ["- none"]
    # The last comparison of metrics off and on (--metrics), kept beside this report.
    metrics_md = os.path.join(args.out, "benchmarks-metrics.md")
    if os.path.exists(metrics_md):
        with open(metrics_md) as f:
            lines += ["", "## Metrics off and on", "", f.read().strip()]
    lines += ["", "## Commands", "",
              "- `make bench`: installs what it needs, builds `build-bench` (Release, `-DZJO_BUILD_BENCH=ON`) and "
              "runs the full suite (%d pairs), writing this file and `docs/benchmarks.png`." % 5,
              "- `scripts/bench.sh --quick`: one pair of fewer cases, about two minutes; its report goes to "
              "`build-bench/bench-quick/`.",
              "- `scripts/bench.sh --pairs N`, `--only ours,coturn`, `--cases rtps-udp-100-1000,...`; "
              "`ZJO_BENCH_RELAY_THREADS_ENV` (default `ZJO_RELAY_TURN_THREADS`) names the environment variable and "
              "`ZJO_BENCH_RELAY_THREADS_OPT` (e.g. `'-threads={n}'`) an option that give our relay its thread count.",
              "- `scripts/bench.sh --sched fifo` (or `ZJO_BENCH_SCHED=fifo make bench`): servers and generator under "
              "SCHED_FIFO instead of `nice -n -10`; crisper figures on a busy machine, at the other work's expense.",
              "- `scripts/bench.sh --report-only [--results FILE --out DIR]`: the report again from saved results.",
              "- `scripts/bench.sh --metrics [--quick] [--off-build DIR]`: our relay with metrics off and on "
              "(`ZJO_RELAY_METRICS` set, `/metrics` read every second) A/B per pair, instead of the other servers; "
              "writes `benchmarks-metrics.md`, which the next full report includes.",
              "- `--windows-exe PATH` (default `build-windows/zjorvane-relay.exe`, which `scripts/bench.sh` builds) "
              "and `--wine PATH` (default `wine64`): the program and loader of the `wine-*` cases; without them "
              "those runs are noted as errors and the rest goes on.",
              "- The generator alone: `build-bench/zjo-loadgen --help` (JSON line per run on standard output); "
              "the engine's microbenchmarks: `build-bench/zjo-engine-bench`.",
              ""]
    with open(md_path, "w") as f:
        f.write("\n".join(lines))


def micro_bench(plan, build, path):
    """The engine's per-message costs (Google Benchmark), on one server core; nothing when not built."""
    exe = os.path.join(build, "zjo-engine-bench")
    if not os.access(exe, os.X_OK):
        return None
    argv = pinned(plan, plan.server_one, [exe, "--benchmark_format=json", "--benchmark_min_time=0.3"])
    try:
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True).stdout
        data = json.loads(out)
    except (subprocess.SubprocessError, ValueError) as e:
        print("bench: zjo-engine-bench: %s" % e, file=sys.stderr)
        return None
    with open(path, "w") as f:
        json.dump(data, f)
    return data


def micro_table(data):
    out = ["| benchmark | time per call (ns) | calls per second |", "|---|---:|---:|"]
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}.get(b.get("time_unit", "ns"), 1)
        out.append("| %s | %s | %s |" % (b["name"], "{:,.0f}".format(ns) if ns >= 100 else "%.1f" % ns,
                                         "{:,.0f}".format(1e9 / ns) if ns else "–"))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="one pair of fewer cases (about two minutes)")
    ap.add_argument("--pairs", type=int, default=None, help="pairs of runs per case (default 5, quick 1)")
    ap.add_argument("--build", default=os.path.join(REPO, "build-bench"))
    ap.add_argument("--out", default=None, help="folder for benchmarks.md and benchmarks.png")
    ap.add_argument("--results", default=None, help="JSON lines of every run")
    ap.add_argument("--only", default="", help="servers to run, comma separated (ours,coturn,forwarder)")
    ap.add_argument("--cases", default="", help="case ids to run, comma separated")
    ap.add_argument("--nice", type=int, default=int(os.environ.get("ZJO_BENCH_NICE", "-10")))
    ap.add_argument("--relay-threads-opt", default=os.environ.get("ZJO_BENCH_RELAY_THREADS_OPT", ""),
                    help="our relay's thread option, {n} replaced by the count, e.g. '-threads={n}'")
    ap.add_argument("--relay-threads-env", default=os.environ.get("ZJO_BENCH_RELAY_THREADS_ENV",
                                                                  "ZJO_RELAY_TURN_THREADS"),
                    help="environment variable that gives our relay its thread count ('' for none)")
    ap.add_argument("--sched", choices=("nice", "fifo"), default=os.environ.get("ZJO_BENCH_SCHED", "nice"),
                    help="run servers and generator at --nice (default) or SCHED_FIFO (quiet machines only)")
    ap.add_argument("--windows-exe", default=os.path.join(REPO, "build-windows", "zjorvane-relay.exe"),
                    help="the Windows build, run under Wine for the wine-* cases")
    ap.add_argument("--wine", default=os.environ.get("WINE") or shutil.which("wine64") or shutil.which("wine")
                    or "/usr/lib/wine/wine64", help="the Wine loader")
    ap.add_argument("--report-only", action="store_true", help="write the report again from the results file")
    ap.add_argument("--metrics", action="store_true",
                    help="our relay with metrics off and on (scraped each second) instead of the other servers; "
                         "writes metrics.md")
    ap.add_argument("--off-build", default="",
                    help="with --metrics: the build folder whose relay runs with metrics off (say, one without them)")
    args = ap.parse_args()
    if not netns.inside() and not args.report_only:
        reexec_in_namespace()
    args.build = os.path.abspath(args.build)
    if args.pairs is None:
        args.pairs = 1 if args.quick else 5
    if args.out is None:
        args.out = os.path.join(args.build, "bench-quick") if args.quick else os.path.join(REPO, "docs")
    resdir = os.path.join(args.build, "bench-results")
    logdir = os.path.join(resdir, "logs")
    os.makedirs(logdir, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    if args.results is None:
        args.results = os.path.join(resdir, "results-quick.jsonl" if args.quick else "results.jsonl")
    args.micro = os.path.splitext(args.results)[0] + "-engine.json"
    for tool in ("zjorvane-relay", "zjo-loadgen", "zjo-forwarder"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            sys.exit("bench: %s missing in %s (run scripts/bench.sh)" % (tool, args.build))

    plan = Plan(args)
    plan.off_build = os.path.abspath(args.off_build) if args.off_build else ""
    if args.report_only:
        with open(args.results) as f:
            records = [json.loads(l) for l in f if l.strip()]
        pairs = 1 + max(r["pair"] for r in records)
        args.pairs = pairs
        ids = {(r["case"], r["config"]) for r in records}
        cases = [c for c in case_list(args.quick) if (c["id"], c["config"]) in ids]
        meta = {}
        try:
            with open(args.results + ".meta") as f:
                meta = json.load(f)
        except (OSError, ValueError):
            pass
        plan.sched = meta.get("sched", plan.sched)
        plan.nice = meta.get("nice", plan.nice)
        started = datetime.datetime.strptime(meta["started"], "%Y-%m-%d %H:%M") if "started" in meta \
            else datetime.datetime.utcnow()
        report(args, plan, cases, records, started, meta.get("load_before", "(not recorded)"),
               meta.get("load_after", "(not recorded)"),
               os.path.join(args.out, "benchmarks.md"), os.path.join(args.out, "benchmarks.png"))
        return
    setup_namespace()
    cases = case_list(args.quick)
    if args.cases:
        wanted = set(args.cases.split(","))
        cases = [c for c in cases if c["id"] in wanted]
    if args.metrics:
        cases = [c for c in cases if c["servers"] != ("wine",)]
        for c in cases:
            c["servers"] = ("ours", "ours-metrics")
    only = set(args.only.split(",")) if args.only else None
    started = datetime.datetime.utcnow()
    load_before = "%.1f %.1f %.1f" % os.getloadavg()
    total = sum(len([s for s in c["servers"] if not only or s in only]) for c in cases) * args.pairs
    done = 0
    records = []
    t_start = time.monotonic()
    with open(args.results, "w") as out:
        for pair in range(args.pairs):
            for case in cases:
                # A/B(/C) within each pair, case by case, so that drift in the machine's load spreads evenly.
                for server in case["servers"]:
                    if only and server not in only:
                        continue
                    rec = run_one(plan, args.build, logdir, case, server, pair)
                    records.append(rec)
                    out.write(json.dumps(rec) + "\n")
                    out.flush()
                    done += 1
                    res = rec.get("result") or {}
                    key = next((f for _, f, _ in FIGURES[case["kind"]]), "")
                    val = value_of(rec, key)
                    print("[%3d/%d %4.0fs] %-24s %-4s %-9s pair %d: %s%s" % (
                        done, total, time.monotonic() - t_start, case["id"], case["config"], server, pair + 1,
                        fmt(val, key) if val is not None else "-",
                        ("  ERROR " + rec["error"]) if rec.get("error") else
                        ("  (failed %d)" % res["failed"]) if res.get("failed") else ""), flush=True)
    if plan.wine_prefix:
        shutil.rmtree(plan.wine_prefix, ignore_errors=True)
    if args.metrics:
        text = metrics_table(records, cases, args.pairs)
        scrapes = sum(r.get("scrapes", 0) for r in records)
        failures = sum(r.get("scrape_failures", 0) for r in records)
        path = os.path.join(args.out, "benchmarks-metrics.md")
        with open(path, "w") as f:
            f.write("metrics off: %s; metrics on: %s with ZJO_RELAY_METRICS=%s, /metrics read every second\n\n"
                    % (os.path.join(plan.off_build or args.build, "zjorvane-relay"),
                       os.path.join(args.build, "zjorvane-relay"), METRICS_AT))
            f.write(text + "\n\n%d scrapes, %d failed; load %s before, %.1f %.1f %.1f after\n"
                    % (scrapes, failures, load_before, *os.getloadavg()))
        print("\n" + text + "\n\n%d scrapes, %d failed\nreport: %s" % (scrapes, failures, path))
        return
    micro_bench(plan, args.build, args.micro)
    load_after = "%.1f %.1f %.1f" % os.getloadavg()
    with open(args.results + ".meta", "w") as f:
        json.dump(dict(started=started.strftime("%Y-%m-%d %H:%M"), load_before=load_before, load_after=load_after,
                       quick=args.quick, sched=plan.sched, nice=plan.nice), f)
    md = os.path.join(args.out, "benchmarks.md")
    png = os.path.join(args.out, "benchmarks.png")
    report(args, plan, cases, records, started, load_before, load_after, md, png)
    rows = summarize(records, cases, args.pairs)
    for config in ("1", "all"):
        ours_rows = [r for r in rows[config] if r["case"]["servers"] != ("wine",)]
        if ours_rows:
            print("\n%s\n%s" % ("one thread" if config == "1" else "all cores", table(ours_rows, args.pairs)))
    wt = wine_table(rows, args.pairs)
    if wt:
        print("\nWindows build under Wine\n%s" % wt)
    print("\nreport: %s" % md)


if __name__ == "__main__":
    main()
