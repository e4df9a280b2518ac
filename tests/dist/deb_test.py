#!/usr/bin/python3
"""The Debian package as scripts/dist.sh builds it from the native build:
its fields and files, lintian without errors, the systemd unit as systemd
reads it (systemd-analyze verify, and the hardening it must keep), and the
unit's start command run by hand as systemd would run it, inside this
test's network namespace: it serves a Binding and an Allocate made with
scripts/credentials.py, and the secret is on its command line and in its
environment nowhere.

Usage: tests/support/netns.sh -- tests/dist/deb_test.py --repo REPO --build BUILD"""

import argparse
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from zjo_testkit import netns, wire  # noqa: E402
from zjo_testkit.checks import check, fail, run  # noqa: E402
from zjo_testkit.client import TurnClient  # noqa: E402

RELAY_IP = "198.18.0.1"
CLIENT_IP = "198.18.0.3"
SECRET = "deb test secret, only in a root-only file"
UNIT = "lib/systemd/system/zjorvane-relay.service"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw).stdout


def build_deb(repo, build, out):
    lines = sh(os.path.join(repo, "scripts", "dist.sh"), "--out", out, "--build", build, "deb").split()
    check(len(lines) == 1 and lines[0].endswith(".deb"), "dist.sh printed %r" % lines)
    return lines[0]


def check_package(deb, version):
    fields = {f: sh("dpkg-deb", "-f", deb, f).strip() for f in ("Package", "Version", "Architecture", "Depends")}
    check(fields["Package"] == "zjorvane-relay", "package name %r" % fields["Package"])
    check(fields["Version"] == version, "version %r, the build says %r" % (fields["Version"], version))
    check(os.path.basename(deb) == "zjorvane-relay_%s_%s.deb" % (version, fields["Architecture"]),
          "file name %s" % deb)
    for lib in ("libc6", "libssl3", "libstdc++6"):
        check(lib in fields["Depends"], "Depends names no %s: %r" % (lib, fields["Depends"]))

    # Every file and folder, its mode and owner.
    listing = {}
    for line in sh("dpkg-deb", "-c", deb).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        listing[path.split(" -> ")[0].lstrip(".")] = (mode, owner)
    want = {
        "/usr/bin/zjorvane-relay": "-rwxr-xr-x",
        "/" + UNIT: "-rw-r--r--",
        "/etc/default/zjorvane-relay": "-rw-r--r--",
        "/etc/zjorvane-relay/": "drwx------",
        "/etc/zjorvane-relay/previous-secret": "-rw-------",
        "/usr/share/doc/zjorvane-relay/copyright": "-rw-r--r--",
        "/usr/share/doc/zjorvane-relay/changelog.gz": "-rw-r--r--",
        "/usr/share/doc/zjorvane-relay/README.md": "-rw-r--r--",
    }
    files = {p for p in listing if not p.endswith("/")}
    check(files == {p for p in want if not p.endswith("/")}, "files %s" % sorted(files))
    for path, mode in want.items():
        check(listing.get(path, ("", ""))[0] == mode, "%s: %s, want %s" % (path, listing.get(path), mode))
    owners = {owner for _, owner in listing.values()}
    check(owners == {"root/root"}, "owners %s" % owners)

    control = tempfile.mkdtemp()
    try:
        sh("dpkg-deb", "-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            check(f.read().split() == ["/etc/default/zjorvane-relay", "/etc/zjorvane-relay/previous-secret"],
                  "conffiles")
    finally:
        shutil.rmtree(control)

    lint = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
    check(not errors and lint.returncode == 0, "lintian (status %d):\n%s" % (lint.returncode, lint.stdout))


def unit_settings(path):
    """The [Service] and [Unit] assignments, each key with all its values."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";", "[")):
                continue
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def check_unit(root):
    # systemd reads it without a word: the system's own units beside it, so
    # that the targets it names are known.
    units = os.path.join(root, "lib", "systemd", "system")
    for name in os.listdir("/lib/systemd/system"):
        source = os.path.join("/lib/systemd/system", name)
        if os.path.isfile(source) and not os.path.exists(os.path.join(units, name)):
            shutil.copy(source, units)
    verify = subprocess.run(["systemd-analyze", "verify", "--root=" + root, os.path.join(root, UNIT)],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check(verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(),
          "systemd-analyze verify (status %d): %s" % (verify.returncode, verify.stdout + verify.stderr))

    s = unit_settings(os.path.join(root, UNIT))
    want = {
        "Type": ["notify"], "NotifyAccess": ["main"], "WatchdogSec": ["30"], "Restart": ["on-failure"],
        "DynamicUser": ["yes"], "CapabilityBoundingSet": [""], "AmbientCapabilities": [""],
        "NoNewPrivileges": ["yes"], "ProtectSystem": ["strict"], "PrivateTmp": ["yes"],
        "EnvironmentFile": ["/etc/default/zjorvane-relay"],
        "LoadCredential": ["secret:/etc/zjorvane-relay/secret",
                           "previous-secret:/etc/zjorvane-relay/previous-secret"],
        "Environment": ["ZJO_RELAY_SECRET_FILE=%d/secret", "ZJO_RELAY_PREVIOUS_SECRET_FILE=%d/previous-secret"],
    }
    for key, values in want.items():
        check(s.get(key) == values, "%s=%s, want %s" % (key, s.get(key), values))
    for key in ("User", "Group", "PermissionsStartOnly"):
        check(key not in s, "%s set: the service runs as a user of its own" % key)
    return s


def environment_file(path):
    """KEY=VALUE lines as systemd reads them (quotes taken off, comments skipped)."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            env[key.strip()] = words[0] if len(words) == 1 else " ".join(words)
    return env


def binding(client):
    tid = os.urandom(12)
    m = client.transact(wire.build(wire.BINDING, wire.REQUEST, [], tid=tid), tid)
    check(m.cls == wire.SUCCESS, "Binding answered class %d" % m.cls)
    ip, port = wire.decode_xor_address(m.get(wire.XOR_MAPPED_ADDRESS), m.tid)
    check((socket.inet_ntoa(ip), port) == client.sock.getsockname(),
          "Binding saw %s:%d, the client is %s" % (socket.inet_ntoa(ip), port, client.sock.getsockname()))


def run_start_command(repo, root, unit):
    """ExecStart as systemd runs it: the EnvironmentFile, Environment= with
    %d the credentials folder holding copies of the secret files, and
    $ZJO_RELAY_ARGS split into words."""
    work = tempfile.mkdtemp()
    try:
        secret_file = os.path.join(work, "etc-secret")
        with open(secret_file, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(secret_file, 0o600)
        credentials = os.path.join(work, "credentials")
        os.mkdir(credentials, 0o700)
        # The secret the operator wrote, and the previous secret as the
        # package ships it: empty, so the relay runs with none.
        for credential in unit["LoadCredential"]:
            name, _, source = credential.partition(":")
            if source == "/etc/zjorvane-relay/secret":
                shutil.copy(secret_file, os.path.join(credentials, name))
            else:
                check(source == "/etc/zjorvane-relay/previous-secret", "credential from %s" % source)
                shutil.copy(os.path.join(root, source.lstrip("/")), os.path.join(credentials, name))
            os.chmod(os.path.join(credentials, name), stat.S_IRUSR)

        env = {"PATH": "/usr/bin:/bin"}
        defaults = environment_file(os.path.join(root, "etc", "default", "zjorvane-relay"))
        check(defaults.get("ZJO_RELAY_ARGS") == "-allow-private=false", "the default file's options %r" % defaults)
        # This machine's address in the namespace, as an operator writes it there.
        defaults["ZJO_RELAY_ARGS"] += " -public-ip " + RELAY_IP
        for assignment in unit["Environment"]:
            key, _, value = assignment.partition("=")
            env[key] = value.replace("%d", credentials)
        env.update(defaults)  # EnvironmentFile= is read after Environment=
        argv = []
        for word in shlex.split(unit["ExecStart"][0]):
            if word.startswith("$"):
                argv += env.get(word[1:], "").split()
            else:
                argv.append(word)
        check(argv[0] == "/usr/bin/zjorvane-relay", "ExecStart runs %s" % argv[0])
        argv[0] = os.path.join(root, argv[0].lstrip("/"))

        err = tempfile.TemporaryFile()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            deadline = time.monotonic() + 10
            while True:
                err.seek(0)
                text = err.read().decode(errors="replace")
                if "relay listening on" in text:
                    break
                check(proc.poll() is None, "the relay ended with status %s:\n%s" % (proc.returncode, text))
                check(time.monotonic() < deadline, "no start line within 10 s:\n" + text)
                time.sleep(0.05)
            check(("relaying %s:" % RELAY_IP) in text and "private peers allowed: false" in text,
                  "start line: " + text)
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                check(SECRET.encode() not in f.read(), "the secret is on the command line")
            with open("/proc/%d/environ" % proc.pid, "rb") as f:
                check(SECRET.encode() not in f.read(), "the secret is in the environment")

            made = sh("/usr/bin/python3", os.path.join(repo, "scripts", "credentials.py"), "--secret-file",
                      secret_file, "--name", "deb-test", "--valid", "600")
            pair = dict(line.split(": ", 1) for line in made.splitlines())
            for transport in ("udp", "tcp"):
                client = TurnClient(transport, local_ip=CLIENT_IP, server=(RELAY_IP, 3478), secret="not the secret",
                                    credentials=(pair["username"], pair["password"]))
                try:
                    if transport == "udp":
                        binding(client)
                    ip, port = client.allocate()
                    check(ip == RELAY_IP and 49160 <= port <= 49260, "%s relayed address %s:%d" % (transport, ip, port))
                finally:
                    client.close()
            proc.send_signal(signal.SIGTERM)
            check(proc.wait(10) == 0, "status %s after SIGTERM" % proc.returncode)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(work)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repo", required=True)
    p.add_argument("--build", required=True)
    a = p.parse_args()
    if not netns.inside():
        fail("run this through tests/support/netns.sh")
    versions = dict(line.split("=", 1) for line in open(os.path.join(a.build, "zjo-version.env")).read().split())
    out = tempfile.mkdtemp()
    try:
        deb = build_deb(a.repo, a.build, out)
        check_package(deb, versions["ZJO_PACKAGE_VERSION"])
        root = os.path.join(out, "root")
        sh("dpkg-deb", "-x", deb, root)
        unit = check_unit(root)
        run_start_command(a.repo, root, unit)
    finally:
        shutil.rmtree(out)
    print("deb_test: all checks passed")


if __name__ == "__main__":
    run(main)
