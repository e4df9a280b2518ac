"""The servers of the benchmark as processes: our relay, coturn's turnserver,
the raw UDP forwarder and the Windows build under Wine, each pinned to its
cores and started through the test kit's launcher, ready once its ports
answer; the plan of cores and threads; the figures read from /proc."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from zjo_testkit import checks, netns, proc
from zjo_testkit.proc import tcp_listening
from zjo_testkit.relay import RelayProcess, coturn_argv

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


def tcp_segments():
    """(segments sent, segments sent that carry data) by TCP in this network
    namespace, which holds only the benchmark's own traffic."""
    def row(path, head):
        with open(path) as f:
            lines = [line.split() for line in f if line.startswith(head + ":")]
        return dict(zip(lines[0][1:], map(int, lines[1][1:])))
    try:
        return row("/proc/net/snmp", "Tcp")["OutSegs"], row("/proc/net/netstat", "TcpExt")["TCPOrigDataSent"]
    except (OSError, IndexError, KeyError, ValueError):
        return None


def machine_ticks():
    """(busy, steal, total) jiffies over all CPUs."""
    with open("/proc/stat") as f:
        v = list(map(int, f.readline().split()[1:9]))
    user, nice, system, idle, iowait, irq, softirq, steal = v
    return (user + nice + system + irq + softirq, steal, sum(v))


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
        return coturn_argv(SECRET, REALM, RELAY_IP, PORT, MIN_PORT, MAX_PORT, "--relay-threads=%d" % threads,
                           "--log-file=/dev/null", "--simple-log", "--no-stdout-log")
    return [os.path.join(build, "zjo-forwarder"), "-port", str(PORT), "-threads", str(threads)]


def pinned(plan, cores, argv, sched=None):
    if (sched or plan.sched) == "fifo":
        # Real-time priority: crisp wake-ups, but it starves other work on those cores; for a quiet machine.
        return ["chrt", "-f", "10", "taskset", "-c", cores_text(cores)] + argv
    return ["nice", "-n", str(plan.nice), "taskset", "-c", cores_text(cores)] + argv


def server_env(plan, server, threads):
    """What the server's environment adds to this process's own (shown in the report)."""
    env = {}
    if server in ("ours", "ours-metrics") and plan.threads_env:
        env[plan.threads_env] = str(threads)
    if server == "ours-metrics":
        env["ZJO_RELAY_METRICS"] = METRICS_AT
    if server == "wine":
        env["ZJO_RELAY_TURN_THREADS"] = str(threads)
    if server in ("ours", "ours-metrics", "wine"):
        # The load generator's sessions are many computers behind one address
        # with one username: the per-username allocation quota and the
        # per-address budget of unauthenticated answers would refuse most of
        # them. coturn, beside it, runs with neither by default.
        env["ZJO_RELAY_ALLOCATION_QUOTA"] = "0"
        env["ZJO_RELAY_ANSWER_BUDGET"] = "0"
    return env


class Server(RelayProcess):
    """One server of one run, started at once: its output goes to logdir/tag.log, and it is ready when
    its UDP port is bound (read from /proc) and (but for the forwarder) its TCP port accepts. RuntimeError when it
    ends first or is not ready in time (10 s, 60 s under Wine)."""

    def __init__(self, plan, server, config, build, logdir, tag):
        threads, cores = plan.configs[config]
        # Wine's server and the relay wait on each other: under SCHED_FIFO on
        # shared cores one would starve the other, so Wine runs at nice.
        sched = "nice" if server == "wine" else None
        self.server, self.plan = server, plan
        self.env_added = server_env(plan, server, threads)
        env = dict(os.environ, **self.env_added)
        if server == "wine":
            # Wine's own server does the socket work of every Wine process:
            # it is started for each run, on the relay's cores.
            env.update(wine_env(plan))
            subprocess.run(pinned(plan, cores, [wineserver_path(plan), "-p"], sched), env=env, check=True,
                           stdin=subprocess.DEVNULL)
        self.log_path = os.path.join(logdir, tag + ".log")
        self.log = open(self.log_path, "wb")
        self.scraper = None
        super().__init__(pinned(plan, cores, server_argv(plan, server, threads, build), sched), self.listening,
                         stdout=self.log, stderr=subprocess.STDOUT, settle=0.25, env=env,
                         seconds=60 if server == "wine" else 10, name=server)
        try:
            self.__enter__()  # the settling lets every thread of the server start
        except checks.Failure as e:
            self.stop()
            raise RuntimeError(str(e))
        if server == "ours-metrics":
            self.scraper = Scraper()

    def listening(self):
        return proc.udp_bound(PORT) and (self.server == "forwarder" or tcp_listening(RELAY_IP, PORT))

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

    def stderr(self):
        """The log's last lines, for the messages of a failed start."""
        return self.log_tail()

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
        errs = [line for line in text.splitlines() if "ERROR" in line]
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
