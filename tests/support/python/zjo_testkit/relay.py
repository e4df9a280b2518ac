"""The relay under test (or a yardstick server) as a process: started with
its output in files, ready once its ports answer, stopped by a signal."""

import os
import signal
import subprocess
import tempfile
import time

from . import checks, proc
from .layout import PORT, RELAY_IP, SECRET

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))


def wait_ready(proc, ready, seconds, output, name="relay", error=checks.Failure):
    """Waits until ready() holds for the process just started. Raises error
    when the process ends first or is not ready within seconds (it is
    killed then); output() gives what it printed, for the message."""
    deadline = time.monotonic() + seconds
    while not ready():
        if proc.poll() is not None:
            raise error("%s ended with status %d before listening:\n%s" % (name, proc.returncode, output()))
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise error("%s not listening after %g s:\n%s" % (name, seconds, output()))
        time.sleep(0.02)


class RelayProcess:
    """argv run with standard output and error in temporary files (or where
    the caller sends them), as a context manager: entered once ready() holds,
    killed on exit if it still runs."""

    def __init__(self, argv, ready, stdout=None, stderr=None, settle=0.0, env=None, seconds=10, name="relay"):
        self.argv = list(argv)
        self.ready = ready
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.out_to = self.out if stdout is None else stdout
        self.err_to = self.err if stderr is None else stderr
        self.settle = settle
        self.env = env  # the whole environment, None for this process's own
        self.seconds = seconds
        self.name = name
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.out_to, stderr=self.err_to,
                                     env=self.env)
        wait_ready(self.proc, self.ready, self.seconds, self.stderr, self.name)
        # Whatever the readiness probe opened is gone before a test looks.
        time.sleep(self.settle)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, how=signal.SIGINT, seconds=10):
        """Sends how and returns the exit status."""
        self.proc.send_signal(how)
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise checks.Failure("relay still running %d s after %s" % (seconds, signal.Signals(how).name))

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")


def coturn_argv(secret, realm, ip, port, min_port, max_port, *extra):
    """Debian's coturn as a yardstick: time-limited credentials from secret,
    listening and relaying on ip only, no TLS, DTLS or admin console."""
    return ["turnserver", "-n", "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=" + realm,
            "--listening-port=%d" % port, "--listening-ip=" + ip, "--relay-ip=" + ip,
            "--min-port=%d" % min_port, "--max-port=%d" % max_port, "--no-tls", "--no-dtls", "--no-cli", *extra]


def default_relay():
    """The program of the soak build, else of the native build, else on PATH."""
    for build in ("build-soak", "build"):
        p = os.path.join(REPO, build, "zjorvane-relay")
        if os.path.exists(p):
            return p
    return "zjorvane-relay"


class Relay(RelayProcess):
    """Our program on the addresses of layout.py, with its figures read from /proc."""

    def __init__(self, binary, min_port=49160, max_port=49260, allow_private=False, prefix=(), port=PORT,
                 stderr=None):
        argv = [*prefix, binary, "-secret", SECRET, "-public-ip", RELAY_IP, "-port=%d" % port,
                "-min-port=%d" % min_port, "-max-port=%d" % max_port,
                "-allow-private=%s" % ("true" if allow_private else "false")]
        self.port = port
        self.min_port, self.max_port = min_port, max_port
        # Standard error goes to a file unless the test hands its own. The
        # probe connection must be gone before figures are taken.
        super().__init__(argv, lambda: proc.tcp_listening(RELAY_IP, port), stdout=subprocess.DEVNULL, stderr=stderr,
                         settle=0.2)

    def fds(self):
        return proc.fds(self.pid)

    def rss_kb(self):
        return proc.rss_kb(self.pid)

    def cpu_s(self):
        return proc.cpu_seconds(self.pid)

    def stop_cleanly(self):
        """Interrupts the relay and requires exit status 0; a sanitizer's
        report at exit (a leak) makes it non-zero."""
        status = self.stop()
        checks.check(status == 0, "relay ended with status %s:\n%s" % (status, self.stderr()[-3000:]))

    def stderr_lines(self):
        self.err.seek(0)
        return sum(1 for _ in self.err)

    def bound_relayed_ports(self):
        """The relayed ports of the range that the relay's own UDP sockets
        still hold, found through the socket inodes of its descriptors."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        held = set()
        for table in ("udp", "udp6"):
            with open("/proc/%d/net/%s" % (self.pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    port, inode = int(fields[1].rsplit(":", 1)[1], 16), fields[9]
                    if inode in inodes and self.min_port <= port <= self.max_port:
                        held.add(port)
        return sorted(held)


def scrape_metrics(at, wait=0.0):
    """The samples of the relay's /metrics at `at` ("host:port") as
    {"name{labels}": value}; with `wait`, up to that many seconds for the
    listener to answer first."""
    import urllib.request
    deadline = time.monotonic() + wait
    while True:
        try:
            with urllib.request.urlopen("http://%s/metrics" % at, timeout=5) as r:
                body = r.read().decode()
            break
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)
    return metric_samples(body)


def metric_samples(body):
    """The samples of a /metrics text as {"name{labels}": value}."""
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out
