"""The relay under test (or a yardstick server) as a process: started with
its output in files, ready once its ports answer, stopped by a signal."""

import signal
import subprocess
import tempfile
import time

from . import checks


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

    def __init__(self, argv, ready, stdout=None, stderr=None, settle=0.0):
        self.argv = list(argv)
        self.ready = ready
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.out_to = self.out if stdout is None else stdout
        self.err_to = self.err if stderr is None else stderr
        self.settle = settle
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.out_to, stderr=self.err_to)
        wait_ready(self.proc, self.ready, 10, self.stderr)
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
