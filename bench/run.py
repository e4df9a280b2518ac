#!/usr/bin/python3
"""Benchmark runner: our relay against coturn's turnserver and the raw UDP
forwarder, driven by bench's own load generator, inside a network namespace
that this script makes for itself (nothing it sends can leave the machine).

Each case is measured for every server in turn, A/B(/C) per pair, over
several pairs; the tables give the medians and the per-pair ratios. Every
measurement is bounded in count and time. Writes a Markdown report with a
plot, and every raw result as JSON lines.

Run by scripts/bench.sh (`make bench`); `--quick` is one pair of fewer cases.
The cases are in cases.py, the servers in servers.py, the report in
report.py.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support", "python"))
from zjo_testkit import netns  # noqa: E402
from cases import case_list  # noqa: E402
from report import (FIGURES, fmt, metrics_table, repo_relative, report, summarize, table, value_of,  # noqa: E402
                    wine_table)
from servers import (CLIENT_IP, METRICS_AT, PEER_ADDRESSES, PEER_BASE, PORT, RELAY_IP, SECRET, Plan,  # noqa: E402
                     Server, machine_ticks, pinned, proc_cpu_seconds, reexec_in_namespace, setup_namespace,
                     tcp_segments, vm_rss_kb, wine_ready)


def generator_argv(plan, build, case, server):
    args = case.args + (["--target", "raw"] if server == "forwarder" else [])
    args += ["--server", "%s:%d" % (RELAY_IP, PORT), "--client-ip", CLIENT_IP,
             "--peer-ip", "198.18.0.%d" % PEER_BASE, "--peer-threads", str(min(plan.peer_threads, PEER_ADDRESSES)),
             "--threads", str(plan.client_threads), "--secret", SECRET,
             "--warmup", "0.5", "--duration", "2"]
    return pinned(plan, plan.generator, [os.path.join(build, "zjo-loadgen")] + args)


def follow_generator(gen, pid, rec):
    """Reads the generator's JSON lines until it ends: the marks of the
    measured window (time, the server's CPU, the machine's ticks) and its
    result; the server's memory once every allocation is made."""
    marks, result = {}, None
    for line in gen.stdout:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        ev = msg.get("event")
        if ev in ("measure-start", "measure-end"):
            marks[ev] = (time.monotonic(), proc_cpu_seconds(pid), machine_ticks(), tcp_segments())
        elif ev == "ready":
            time.sleep(0.5)  # let the server finish its own bookkeeping of the last allocations
            rec["rss_after_kb"] = vm_rss_kb(pid)
            result = msg
            gen.stdin.close()
        else:
            result = msg
    gen.wait()
    return marks, result


def window_figures(rec, marks):
    """The server's CPU, the TCP segments on the wire and the whole machine's
    load over the measured window."""
    if "measure-start" not in marks or "measure-end" not in marks:
        return
    t0, c0, m0, s0 = marks["measure-start"]
    t1, c1, m1, s1 = marks["measure-end"]
    if c0 is not None and c1 is not None and t1 > t0:
        rec["server_cpu_cores"] = (c1 - c0) / (t1 - t0)
    if s0 is not None and s1 is not None and t1 > t0:
        rec["tcp_segments_per_s"] = (s1[0] - s0[0]) / (t1 - t0)
        rec["tcp_data_segments_per_s"] = (s1[1] - s0[1]) / (t1 - t0)
    total = m1[2] - m0[2]
    if total > 0:
        rec["machine_busy"] = (m1[0] - m0[0]) / total
        rec["machine_steal"] = (m1[1] - m0[1]) / total


def run_one(plan, build, logdir, case, server, pair):
    tag = "%s-%s-%s-p%d" % (case.id, case.config, server, pair)
    gen_argv = generator_argv(plan, build, case, server)
    rec = dict(case=case.id, kind=case.kind, config=case.config, server=server, pair=pair,
               describe=case.describe(), generator_argv=gen_argv)
    if server == "wine" and not wine_ready(plan):
        rec["error"] = "no Wine (%s) or no Windows build (%s)" % (plan.wine, plan.windows_exe)
        return rec
    try:
        srv = Server(plan, server, case.config, build, logdir, tag)
    except RuntimeError as e:
        rec["error"] = str(e)
        return rec
    rec["server_argv"] = ["%s=%s" % kv for kv in srv.env_added.items()] + srv.argv
    rec["rss_before_kb"] = vm_rss_kb(srv.pid)
    gen = subprocess.Popen(gen_argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The generator bounds itself; this watchdog bounds it again should it hang.
    timed_out = []
    watchdog = threading.Timer(150, lambda: (timed_out.append(True), gen.kill()))
    watchdog.start()
    try:
        marks, result = follow_generator(gen, srv.pid, rec)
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
    rec["server_exit"] = srv.stop()
    if scraper:
        rec["scrapes"], rec["scrape_failures"] = scraper.scrapes, scraper.failures
    rec["server_errors"], rec["server_first_error"] = srv.error_lines()
    if not rec["server_alive_after"]:
        rec["server_crash"] = srv.log_tail()
    if result:
        rec["result"] = result
    window_figures(rec, marks)
    return rec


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


def parse_args():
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
    return ap.parse_args()


def settle_paths(args):
    """Fills in the defaults that follow from --build and --quick; the folders exist afterwards."""
    args.build = os.path.abspath(args.build)
    if args.pairs is None:
        args.pairs = 1 if args.quick else 5
    if args.out is None:
        args.out = os.path.join(args.build, "bench-quick") if args.quick else os.path.join(REPO, "docs")
    resdir = os.path.join(args.build, "bench-results")
    args.logdir = os.path.join(resdir, "logs")
    os.makedirs(args.logdir, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    if args.results is None:
        args.results = os.path.join(resdir, "results-quick.jsonl" if args.quick else "results.jsonl")
    args.micro = os.path.splitext(args.results)[0] + "-engine.json"
    for tool in ("zjorvane-relay", "zjo-loadgen", "zjo-forwarder"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            sys.exit("bench: %s missing in %s (run scripts/bench.sh)" % (tool, args.build))


def report_again(args, plan):
    """--report-only: the report from the results file and the run's settings saved beside it."""
    with open(args.results) as f:
        records = [json.loads(line) for line in f if line.strip()]
    args.pairs = 1 + max(r["pair"] for r in records)
    ids = {(r["case"], r["config"]) for r in records}
    cases = [c for c in case_list(args.quick) if (c.id, c.config) in ids]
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


def chosen_cases(args):
    cases = case_list(args.quick)
    if args.cases:
        wanted = set(args.cases.split(","))
        cases = [c for c in cases if c.id in wanted]
    if args.metrics:
        cases = [c for c in cases if c.servers != ("wine",)]
        for c in cases:
            c.servers = ("ours", "ours-metrics")
    return cases


def rotated(servers, pair):
    """The servers of a case in the order of the given pair."""
    k = pair % len(servers) if servers else 0
    return tuple(servers[k:]) + tuple(servers[:k])


def measure(args, plan, cases):
    """Every run, pair by pair, each saved as it ends; returns the records."""
    only = set(args.only.split(",")) if args.only else None
    total = sum(len([s for s in c.servers if not only or s in only]) for c in cases) * args.pairs
    records = []
    t_start = time.monotonic()
    with open(args.results, "w") as out:
        for pair in range(args.pairs):
            for case in cases:
                # A/B(/C) within each pair, case by case, so that drift in the machine's load spreads evenly;
                # the order turns by one each pair, so that no server always runs first (just after the
                # previous case's servers have gone) or last.
                for server in rotated(case.servers, pair):
                    if only and server not in only:
                        continue
                    rec = run_one(plan, args.build, args.logdir, case, server, pair)
                    records.append(rec)
                    out.write(json.dumps(rec) + "\n")
                    out.flush()
                    res = rec.get("result") or {}
                    key = next((f for _, f, _ in FIGURES[case.kind]), "")
                    val = value_of(rec, key)
                    print("[%3d/%d %4.0fs] %-24s %-4s %-9s pair %d: %s%s" % (
                        len(records), total, time.monotonic() - t_start, case.id, case.config, server, pair + 1,
                        fmt(val, key) if val is not None else "-",
                        ("  ERROR " + rec["error"]) if rec.get("error") else
                        ("  (failed %d)" % res["failed"]) if res.get("failed") else ""), flush=True)
    return records


def write_metrics(args, plan, cases, records, load_before):
    text = metrics_table(records, cases, args.pairs)
    scrapes = sum(r.get("scrapes", 0) for r in records)
    failures = sum(r.get("scrape_failures", 0) for r in records)
    path = os.path.join(args.out, "benchmarks-metrics.md")
    with open(path, "w") as f:
        f.write("metrics off: %s; metrics on: %s with ZJO_RELAY_METRICS=%s, /metrics read every second\n\n"
                % (repo_relative(os.path.join(plan.off_build or args.build, "zjorvane-relay")),
                   repo_relative(os.path.join(args.build, "zjorvane-relay")), METRICS_AT))
        f.write(text + "\n\n%d scrapes, %d failed; load %s before, %.1f %.1f %.1f after\n"
                % (scrapes, failures, load_before, *os.getloadavg()))
    print("\n" + text + "\n\n%d scrapes, %d failed\nreport: %s" % (scrapes, failures, path))


def print_tables(args, cases, records, md):
    rows = summarize(records, cases, args.pairs)
    for config in ("1", "all"):
        ours_rows = [r for r in rows[config] if r["case"].servers != ("wine",)]
        if ours_rows:
            print("\n%s\n%s" % ("one thread" if config == "1" else "all cores", table(ours_rows, args.pairs)))
    wt = wine_table(rows, args.pairs)
    if wt:
        print("\nWindows build under Wine\n%s" % wt)
    print("\nreport: %s" % md)


def main():
    args = parse_args()
    if not netns.inside() and not args.report_only:
        reexec_in_namespace()
    settle_paths(args)
    plan = Plan(args)
    plan.off_build = os.path.abspath(args.off_build) if args.off_build else ""
    if args.report_only:
        report_again(args, plan)
        return
    setup_namespace()
    cases = chosen_cases(args)
    started = datetime.datetime.utcnow()
    load_before = "%.1f %.1f %.1f" % os.getloadavg()
    records = measure(args, plan, cases)
    if plan.wine_prefix:
        shutil.rmtree(plan.wine_prefix, ignore_errors=True)
    if args.metrics:
        write_metrics(args, plan, cases, records, load_before)
        return
    micro_bench(plan, args.build, args.micro)
    load_after = "%.1f %.1f %.1f" % os.getloadavg()
    with open(args.results + ".meta", "w") as f:
        json.dump(dict(started=started.strftime("%Y-%m-%d %H:%M"), load_before=load_before, load_after=load_after,
                       quick=args.quick, sched=plan.sched, nice=plan.nice), f)
    md = os.path.join(args.out, "benchmarks.md")
    report(args, plan, cases, records, started, load_before, load_after, md, os.path.join(args.out, "benchmarks.png"))
    print_tables(args, cases, records, md)


if __name__ == "__main__":
    main()
