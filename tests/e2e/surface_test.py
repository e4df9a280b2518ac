"""The program as a user at a console meets it: usage and error texts with
their exit statuses, the start line, a taken port, and the stop on SIGINT or
SIGTERM. Nothing may ever appear on standard output."""

import argparse
import re
import signal
import socket
import subprocess
import tempfile
import time

from e2e_support import RELAY_IP, check, environment, fail, require_namespace, run_test, tcp_listening

SHORT_USAGE = "usage: zjorvane-relay -secret SECRET [-public-ip IP]\n"
DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
NO_SERVICE_MANAGER = "needs the Windows service manager, which this system does not have"


def exact(text):
    return "^" + re.escape(text) + "$"


def fatal(message):
    return "^" + DATE + re.escape(message) + "\n$"


def start_line(port, public, low, high, private):
    return "^%srelay listening on 0\\.0\\.0\\.0:%d \\(UDP\\+TCP\\), relaying %s:%d-%d, private peers allowed: %s\n$" % (
        DATE, port, re.escape(public), low, high, private)


def with_public_default(usage, default):
    """The usage text with the public IP's default shown after its entry."""
    entry = "(default: this machine's main address)"
    return usage.replace(entry, entry + default, 1)


# Runs that end by themselves: arguments, environment, exit status, standard
# error; `usage` is the golden usage text.
def option_cases(usage):
    return [
        ([], {}, 2, exact(SHORT_USAGE)),
        (["-"], {}, 2, exact('ignored after the options: "-" (options go before any other argument)\n' + SHORT_USAGE)),
        (["-secret="], {"ZJO_RELAY_SECRET": "from-env"}, 2, exact(SHORT_USAGE)),
        (["-public-ip", RELAY_IP, "-port=1"], {}, 2, exact(SHORT_USAGE)),
        # What the reading left over is named first, with how to write it.
        (["-allow-private", "false", "-port", "5000"], {}, 2,
         exact('ignored after the options: "false" "-port" "5000" (a boolean option takes its value after "=": '
               '-allow-private=false)\n' + SHORT_USAGE)),
        (["-h"], {}, 0, exact(usage)),
        (["--help", "-bogus"], {}, 0, exact(usage)),
        (["-h"], {"ZJO_RELAY_SECRET": "hush", "ZJO_RELAY_PUBLIC_IP": "203.0.113.5"}, 0,
         exact(with_public_default(usage, ' (default "203.0.113.5")'))),
        (["-Port=1"], {}, 2, exact("flag provided but not defined: -Port\n" + usage)),
        (["-port"], {}, 2, exact("flag needs an argument: -port\n" + usage)),
        (["---port=1"], {}, 2, exact("bad flag syntax: ---port=1\n" + usage)),
        (["-port=99999999999999999999"], {}, 2,
         exact('invalid value "99999999999999999999" for flag -port: value out of range\n' + usage)),
        (["-allow-private=yes"], {}, 2, exact('invalid boolean value "yes" for -allow-private: parse error\n' + usage)),
        # Behind a command word the options are read first, whatever the word.
        (["install", "-h"], {}, 0, exact(usage)),
        (["nonsense", "-x"], {}, 2, exact("flag provided but not defined: -x\n" + usage)),
        (["install"], {}, 1, fatal("-secret is required")),
        (["install", "-secret="], {"ZJO_RELAY_SECRET": "from-env"}, 1, fatal("-secret is required")),
        (["install", "-secret=s"], {}, 1, fatal("install " + NO_SERVICE_MANAGER)),
        (["install"], {"ZJO_RELAY_SECRET": "from-env"}, 1, fatal("install " + NO_SERVICE_MANAGER)),
        (["uninstall"], {}, 1, fatal("uninstall " + NO_SERVICE_MANAGER)),
        (["Install", "-secret=s"], {}, 1, fatal('unknown command "Install" (use install or uninstall)')),
        ([""], {}, 1, fatal('unknown command "" (use install or uninstall)')),
        (["run\tnow"], {}, 1, fatal('unknown command "run\\tnow" (use install or uninstall)')),
    ]


# Start refusing the settings; the namespace has no route out, so the guess
# of the public address finds nothing.
START_ERROR_CASES = [
    (["-secret=s"], {}, 1, fatal('public IP "" isn\'t a valid IP address')),
    (["-secret=s", "-public-ip=relay.example"], {}, 1, fatal('public IP "relay.example" isn\'t a valid IP address')),
    (["-secret=s", "-public-ip=2001:db8::10"], {}, 1, fatal('public IP "2001:db8::10" isn\'t an IPv4 address')),
    (["-secret=s", "-public-ip", RELAY_IP, "-min-port=50000", "-max-port=49999"], {}, 1,
     fatal("max port must be above min port")),
    (["-secret=s", "-public-ip", RELAY_IP, "-min-port=50000", "-max-port=0"], {}, 1,
     fatal("max port must be above min port")),
    (["-secret=s", "-public-ip", RELAY_IP, "-min-port=60000", "-max-port=70000"], {}, 1,
     fatal("relayed ports must lie within 1-65535")),
    (["-secret=s", "-public-ip", RELAY_IP, "-min-port=-1", "-max-port=50000"], {}, 1,
     fatal("relayed ports must lie within 1-65535")),
    # A peer list the relay cannot read ends the start: it must not widen what is reached.
    (["-secret=s", "-public-ip", RELAY_IP], {"ZJO_RELAY_PEER_DENY": "198.18.0.0/15, 10.0.0.1/8"}, 1,
     fatal('ZJO_RELAY_PEER_DENY: "10.0.0.1/8" has bits set beyond its prefix length (the range would be 10.0.0.0/8)')),
]


def run_once(relay, args, env):
    try:
        p = subprocess.run([relay, *args], env=environment(env), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=10)
    except subprocess.TimeoutExpired:
        fail("%r still running after 10 s" % (args,))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def check_cases(relay, cases):
    for args, env, status, want in cases:
        got_status, out, err = run_once(relay, args, env)
        what = "%r with %r" % (args, env)
        check(out == "", "%s wrote to standard output: %r" % (what, out))
        check(got_status == status, "%s: status %d, wanted %d; standard error:\n%s" % (what, got_status, status, err))
        check(re.match(want, err) is not None, "%s: standard error\n%r\ndoes not match\n%r" % (what, err, want))


class Running:
    """The relay started in the console, up to its start line."""

    def __init__(self, relay, args, env):
        self.err = tempfile.TemporaryFile()
        self.out = tempfile.TemporaryFile()
        self.args = args
        self.proc = subprocess.Popen([relay, *args], env=environment(env), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + 10
        while "relay listening" not in self.stderr() or not self.stderr().endswith("\n"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                fail("%r: no start line; status %s, standard error:\n%s" % (args, self.proc.poll(), self.stderr()))
            time.sleep(0.02)

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self, *signals):
        for s in signals:
            self.proc.send_signal(s)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("%r still running 10 s after %r" % (self.args, signals))
        self.out.seek(0)
        check(self.out.read() == b"", "%r wrote to standard output" % (self.args,))
        return status


def check_console_run(relay):
    cases = [
        (["-secret", "s", "-public-ip", RELAY_IP, "-port", "3478"], {}, [signal.SIGINT],
         start_line(3478, RELAY_IP, 49160, 49260, "true")),
        # Everything from the environment, terminated rather than interrupted.
        ([], {"ZJO_RELAY_SECRET": "s", "ZJO_RELAY_PUBLIC_IP": RELAY_IP}, [signal.SIGTERM],
         start_line(3478, RELAY_IP, 49160, 49260, "true")),
        # "-" stops the reading at once; the environment still gives the secret.
        (["-", "-secret=ignored"], {"ZJO_RELAY_SECRET": "s", "ZJO_RELAY_PUBLIC_IP": RELAY_IP}, [signal.SIGINT],
         exact('ignored after the options: "-" "-secret=ignored" (options go before any other argument)\n')[:-1] +
         start_line(3478, RELAY_IP, 49160, 49260, "true")[1:]),
        # A first argument with a dash is no command word: install is left over.
        (["-secret=s", "install"], {"ZJO_RELAY_PUBLIC_IP": RELAY_IP}, [signal.SIGINT],
         exact('ignored after the options: "install" (a command word goes first: install, then the options)\n')[:-1] +
         start_line(3478, RELAY_IP, 49160, 49260, "true")[1:]),
        (["-secret=s", "-public-ip=::ffff:" + RELAY_IP, "-port=0xD96", "-min-port=50000", "-max-port=50010",
          "-allow-private=false"], {}, [signal.SIGINT], start_line(3478, RELAY_IP, 50000, 50010, "false")),
        # A second interrupt while the relay closes changes nothing.
        (["-secret=s", "-public-ip", RELAY_IP, "-port=4000", "-min-port=0"], {}, [signal.SIGINT, signal.SIGINT],
         start_line(4000, RELAY_IP, 49160, 49260, "true")),
    ]
    for args, env, signals, want in cases:
        r = Running(relay, args, env)
        line = r.stderr()
        check(re.match(want, line) is not None, "%r: start line\n%r\ndoes not match\n%r" % (args, line, want))
        port = int(re.search(r"listening on 0\.0\.0\.0:(\d+)", line).group(1))
        check(tcp_listening(RELAY_IP, port), "%r: nothing listening on TCP port %d" % (args, port))
        status = r.stop(*signals)
        check(status == 0, "%r: status %d after %r" % (args, status, signals))
        check(r.stderr() == line, "%r: wrote after the start line: %r" % (args, r.stderr()[len(line):]))


def check_taken_port(relay):
    port = 3479
    for kind, sock_type in (("UDP", socket.SOCK_DGRAM), ("TCP", socket.SOCK_STREAM)):
        s = socket.socket(socket.AF_INET, sock_type)
        s.bind(("0.0.0.0", port))
        if sock_type == socket.SOCK_STREAM:
            s.listen()
        args = ["-secret=s", "-public-ip", RELAY_IP, "-port=%d" % port]
        status, out, err = run_once(relay, args, {})
        s.close()
        check(out == "", "%s taken: wrote to standard output: %r" % (kind, out))
        check(status == 1, "%s taken: status %d, wanted 1; standard error:\n%s" % (kind, status, err))
        want = "^%slisten %s 0\\.0\\.0\\.0:%d: address already in use\n$" % (DATE, kind, port)
        check(re.match(want, err) is not None, "%s taken: standard error %r does not match %r" % (kind, err, want))
    # Both failures left the port free: the relay now starts on it.
    r = Running(relay, ["-secret=s", "-public-ip", RELAY_IP, "-port=%d" % port], {})
    check(r.stop(signal.SIGINT) == 0, "relay on the freed port did not stop cleanly")


GROUPS = {
    "options": lambda relay, usage: check_cases(relay, option_cases(usage)),
    "start-errors": lambda relay, usage: (check_cases(relay, START_ERROR_CASES), check_taken_port(relay)),
    "console-run": lambda relay, usage: check_console_run(relay),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True, help="path of the relay program")
    ap.add_argument("--group", choices=sorted(GROUPS), required=True)
    ap.add_argument("--usage", required=True, help="file with the golden usage text")
    a = ap.parse_args()
    with open(a.usage, encoding="utf-8", newline="") as f:
        usage = f.read()
    require_namespace()
    GROUPS[a.group](a.relay, usage)
    print("ok: %s" % a.group)


if __name__ == "__main__":
    run_test(main)
