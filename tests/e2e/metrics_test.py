"""The operator's view of the relay: coturn's client relays a known number of
datagrams and bytes, and /metrics, the allocation records in the log and the
status page in a real browser (Debian's chromium, headless) show exactly them;
allocations held by test clients (one of them with a username full of markup)
are listed in /allocations and on the page with their addresses, usernames,
transports and counts."""

import argparse
import html
import json
import os
import re
import shutil
import subprocess
import tempfile
import urllib.request

from e2e_support import (PEER_IP, RELAY_IP, SECRET, Relay, check, fail, require_namespace, run_test, run_uclient,
                         udp_bound, wait_until, wire)

from zjo_testkit.client import EchoPeer, TurnClient  # noqa: E402 (e2e_support puts it on the path)
from zjo_testkit.relay import metric_samples  # noqa: E402

PEER_PORT = 3480
METRICS = "127.0.0.1:9641"
MESSAGES = 25
LENGTH = 120  # bytes of each message
CLIENT_IP = "198.18.0.3"  # the held allocations' clients
HELD = 20  # messages each held allocation relays each way
HELD_LENGTH = 100  # bytes of each: 2,000 on the page


def get(path):
    with urllib.request.urlopen("http://%s%s" % (METRICS, path), timeout=5) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


def metrics_answer():
    try:
        return get("/metrics")[0] == 200
    except OSError:  # not listening yet
        return False


def scrape():
    """The samples of /metrics as {"name{labels}": value}."""
    status, ctype, body = get("/metrics")
    check(status == 200 and ctype.startswith("text/plain; version=0.0.4"), "/metrics: %d %s" % (status, ctype))
    return metric_samples(body)


def relay_messages(transport, relay):
    argv = ["turnutils_uclient", "-W", SECRET, "-n", str(MESSAGES), "-l", str(LENGTH), "-m", "1", "-z", "5", "-c",
            "-e", PEER_IP, "-r", str(PEER_PORT), "-p", str(relay.port)]
    if transport == "tcp":
        argv.append("-t")
    argv.append(RELAY_IP)
    status, out, totals = run_uclient(argv, relay)
    check(status == 0 and totals == (MESSAGES, MESSAGES),
          "turnutils_uclient did not relay %d messages each way:\n%s" % (MESSAGES, out[-2000:]))


def check_metrics(transport):
    m = scrape()
    expected = {
        'zjo_relay_relayed_datagrams_total{direction="to_peer"}': MESSAGES,
        'zjo_relay_relayed_datagrams_total{direction="to_client"}': MESSAGES,
        'zjo_relay_relayed_bytes_total{direction="to_peer"}': MESSAGES * LENGTH,
        'zjo_relay_relayed_bytes_total{direction="to_client"}': MESSAGES * LENGTH,
        'zjo_relay_allocations_made_total{transport="%s"}' % ("tcp" if transport == "udp" else "udp"): 0,
        'zjo_relay_peers_refused_total': 0,
        'zjo_relay_relayed_ports': 101,
    }
    for key, value in expected.items():
        check(m.get(key) == value, "%s is %s, expected %s" % (key, m.get(key), value))
    made = m['zjo_relay_allocations_made_total{transport="%s"}' % transport]
    ended = sum(v for k, v in m.items() if k.startswith("zjo_relay_allocations_ended_total"))
    now = m['zjo_relay_allocations{transport="%s"}' % transport]
    check(made >= 1 and now == made - ended, "allocations: made %s, ended %s, now %s" % (made, ended, now))
    check(m["zjo_relay_relayed_ports_free"] == 101 - now, "ports free %s with %s held" % (m["zjo_relay_relayed_ports_free"], now))
    check(any(k.startswith("zjo_relay_build_info{version=") for k in m), "no build_info")
    check(sum(1 for k in m if k.startswith("zjo_relay_loop_cpu_seconds_total{loop=")) == 2, "not one figure per loop")
    return m


def check_records(log, transport, made):
    made_lines = re.findall(r"turn INFO: .* allocation made: client %s:\d+ %s username \"\d+\" relayed %s:\d+ "
                            r"lifetime \d+s" % (re.escape(RELAY_IP), transport.upper(), re.escape(RELAY_IP)), log)
    check(len(made_lines) == made, "%d allocation made records for %d allocations:\n%s" % (len(made_lines), made, log))
    ended = re.findall(r"allocation ended: client \S+ %s username \"\d+\" relayed \S+: ([^;]+) after [\d.]+s; "
                       r"to peer (\d+) datagrams (\d+) bytes, to client (\d+) datagrams (\d+) bytes; "
                       r"permissions (\d+), channels (\d+)" % transport.upper(), log)
    check(len(ended) == made, "%d allocation ended records for %d allocations:\n%s" % (len(ended), made, log))
    # The data went through one allocation; the records add up to the totals.
    for i, total in ((1, MESSAGES), (2, MESSAGES * LENGTH), (3, MESSAGES), (4, MESSAGES * LENGTH)):
        got = sum(int(e[i]) for e in ended)
        check(got == total, "records sum to %d, expected %d:\n%s" % (got, total, log))
    busy = [e for e in ended if int(e[1]) > 0]
    check(len(busy) == 1 and int(busy[0][6]) >= 1, "the relaying allocation's record: %s" % busy)
    reasons = {e[0] for e in ended}
    check(reasons <= {"Refresh 0", "connection closed", "relay stopping"}, "reasons %s" % reasons)


def chromium(url, profile, *extra):
    argv = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--virtual-time-budget=5000", *extra, url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    env = dict(os.environ, HOME=profile)
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        fail("chromium did not finish in 60 s")


def hold_allocations(relay):
    """A UDP and a TCP client that each allocate, relay HELD messages to an
    echo peer and back, and keep their allocations; returns them."""
    peer = EchoPeer(PEER_IP)
    clients = []
    try:
        for transport, user in (("udp", "e2e-held"), ("tcp", '<b id="x">pc</b>&amp;')):
            c = TurnClient(transport, CLIENT_IP, (RELAY_IP, relay.port), SECRET, user=user)
            clients.append(c)
            c.allocate()
            m = c.permission(wire.ip4(PEER_IP))
            check(m.cls == wire.SUCCESS, "permission for the echo peer: %s" % m.error_code())
            for i in range(HELD):
                c.indication(wire.ip4(PEER_IP), peer.addr[1], bytes([i]) * HELD_LENGTH)
                kind, _, data = c.recv_data()
                check(kind == "indication" and len(data) == HELD_LENGTH, "echo %d over %s: %s" % (i, transport, kind))
    except BaseException:
        for c in clients:
            c.close()
        raise
    finally:
        peer.close()
    return clients


def check_allocations(clients):
    """/allocations lists each held allocation as its client made it, with
    its counts (within a second: the list is gathered at most once a second)."""
    def listed():
        status, ctype, body = get("/allocations")
        check(status == 200 and ctype == "application/json", "/allocations: %d %s" % (status, ctype))
        return json.loads(body)

    want = {}
    for c in clients:
        addr = "%s:%d" % c.sock.getsockname()
        want[addr] = {"client": addr, "username": c.user, "transport": c.transport, "relayed": "%s:%d" % c.relayed,
                      "to_peer": {"datagrams": HELD, "bytes": HELD * HELD_LENGTH},
                      "to_client": {"datagrams": HELD, "bytes": HELD * HELD_LENGTH}}

    def shown(doc):
        rows = {a["client"]: a for a in doc["allocations"] if a["client"] in want}
        return {k: {f: v for f, v in a.items() if f != "age_seconds"} for k, a in rows.items()}

    doc = {}

    def up_to_date():
        doc.update(listed())
        return shown(doc) == want
    wait_until("the held allocations in /allocations", up_to_date, seconds=5)
    check(doc["loops"] == 2 and doc["loops_answered"] == 2, "loops: %s" % doc)
    check(doc["busiest_by"] == "payload bytes both ways" and doc["shown"] == len(doc["allocations"]) <= doc["total"],
          "the list's figures: %s" % doc)
    for a in doc["allocations"]:
        if a["client"] in want:
            check(0 <= a["age_seconds"] < 60, "age %s" % a)
    return want


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def check_page(m, held):
    if shutil.which("chromium") is None:
        fail("chromium is not installed (scripts/install-deps.sh test)")
    with tempfile.TemporaryDirectory() as profile:
        run = chromium("http://%s/" % METRICS, profile, "--dump-dom")
        dom = run.stdout.decode(errors="replace")
        cells = dict(re.findall(r'id="([a-z-]+)"[^>]*>([^<]*)<', dom))
        sent = HELD * HELD_LENGTH * len(held)

        def figure(key):
            return "{:,}".format(int(m[key]))
        expected = {
            "dg-to-peer": figure('zjo_relay_relayed_datagrams_total{direction="to_peer"}'),
            "bytes-to-peer": figure('zjo_relay_relayed_bytes_total{direction="to_peer"}'),
            "dg-to-client": figure('zjo_relay_relayed_datagrams_total{direction="to_client"}'),
            "bytes-to-client": figure('zjo_relay_relayed_bytes_total{direction="to_client"}'),
            "alloc-made": str(int(sum(v for k, v in m.items() if k.startswith("zjo_relay_allocations_made_total")))),
            "ports-free": str(int(m["zjo_relay_relayed_ports_free"])),
            "set-port": "3478", "set-relayed": "%s:49160-49260 (101 ports)" % RELAY_IP, "set-private": "yes",
            "set-log": "info", "set-threads": "2",
        }
        check(expected["bytes-to-peer"] == "{:,}".format(MESSAGES * LENGTH + sent), "totals %s" % expected)
        for cell, value in expected.items():
            check(cells.get(cell) == value, "page shows %s = %r, expected %s:\n%s\n%s"
                  % (cell, cells.get(cell), value, dom[-3000:], run.stderr.decode(errors="replace")[-2000:]))
        check(re.fullmatch(r"\d+\.\d+\.\d+\+?\S*", cells.get("version", "")), "version %r" % cells.get("version"))
        check(cells.get("error") == "", "the page reports an error: %r" % cells.get("error"))
        check('id="chart"' in dom and ">now<" in dom, "no chart with its time axis")
        # Each held allocation is a row; the username is text, never markup.
        rows = re.findall(r'<tr class="alloc">(.*?)</tr>', dom)
        table = {}
        for r in rows:
            tds = [html.unescape(t) for t in re.findall(r"<td[^>]*>([^<]*)</td>", r)]
            check(len(tds) == 9, "a row of %d cells: %s" % (len(tds), r))
            table[tds[0]] = tds
        count = "{:,}".format(HELD_LENGTH * HELD)
        for addr, a in held.items():
            check(table.get(addr, [None])[1:4] == [a["transport"].upper(), quoted(a["username"]), a["relayed"]],
                  "the page's row for %s: %s, expected %s" % (addr, table.get(addr), a))
            check(table[addr][5:] == [str(HELD), count, str(HELD), count], "counts of %s: %s" % (addr, table[addr]))
        check('id="x"' not in dom and '&lt;b id=\\"x\\"&gt;pc&lt;/b&gt;&amp;amp;' in dom, "the username became markup:\n" + dom[-3000:])
        shot = os.environ.get("ZJO_E2E_SCREENSHOT")
        if shot:
            chromium("http://%s/" % METRICS, profile, "--window-size=1100,1400", "--screenshot=" + shot)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--group", choices=["udp", "tcp", "page"], required=True)
    a = ap.parse_args()
    require_namespace()
    transport = "tcp" if a.group == "tcp" else "udp"

    peer = subprocess.Popen(["turnutils_peer", "-L", PEER_IP, "-p", str(PEER_PORT)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    saved = {k: os.environ.get(k) for k in ("ZJO_RELAY_METRICS", "ZJO_RELAY_TURN_LOG", "ZJO_RELAY_TURN_THREADS")}
    os.environ.update(ZJO_RELAY_METRICS=METRICS, ZJO_RELAY_TURN_LOG="info", ZJO_RELAY_TURN_THREADS="2")
    try:
        wait_until("the echo peer", lambda: udp_bound(PEER_PORT))
        with Relay(a.relay) as relay:
            # The TURN port listens a moment before the metrics port does.
            wait_until("the metrics listener", metrics_answer)
            before = scrape()
            check(before['zjo_relay_relayed_datagrams_total{direction="to_peer"}'] == 0, "traffic before any client")
            relay_messages(transport, relay)
            m = check_metrics(transport)
            if a.group == "page":
                clients = hold_allocations(relay)
                try:
                    held = check_allocations(clients)
                    check_page(scrape(), held)
                finally:
                    for c in clients:
                        c.close()
            made = int(m['zjo_relay_allocations_made_total{transport="%s"}' % transport])
            status = relay.stop()
            check(status == 0, "relay ended with status %d after SIGINT" % status)
            check_records(relay.stderr(), transport, made)
            check(relay.stdout() == "", "relay wrote to standard output: " + relay.stdout())
        print("ok: %d datagrams of %d bytes each way over %s in /metrics and the records%s"
              % (MESSAGES, LENGTH, transport, ", and on the status page" if a.group == "page" else ""))
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        peer.kill()
        peer.wait()


if __name__ == "__main__":
    run_test(main)
