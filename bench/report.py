"""The benchmark's report: the Markdown tables of docs/benchmarks.md with
their plot, from the records of the runs (one dict per server and run, as
saved in the results file)."""

import json
import os
import platform
import shlex
import statistics
import sys

from cases import WINE_LOOPS
from servers import (CLIENT_IP, EPHEMERAL, LABEL, MAX_PORT, MIN_PORT, PEER_ADDRESSES, PEER_BASE, PORT, RELAY_IP,
                     SERVERS, cores_text)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def repo_relative(arg):
    """A command-line element with a path of the machine it ran on written
    relative to the repository: a path inside it, or a build folder's file
    of another checkout (the "off" build), keeps only its part from the
    repository (or the build folder) on; the system's own paths stay."""
    prefix, sep, path = arg.partition("=") if arg.startswith("-") else ("", "", arg)
    if not os.path.isabs(path):
        return arg
    if path == REPO or path.startswith(REPO + os.sep):
        path = os.path.relpath(path, REPO)
    else:
        parts = path.split(os.sep)
        builds = [i for i, part in enumerate(parts) if part.startswith("build")]
        if not builds:
            return arg
        path = os.path.join(*parts[builds[-1]:])
    return prefix + sep + path


def command_text(argv):
    return shlex.join(repo_relative(a) for a in argv)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def metrics_table(records, cases, pairs):
    """Our relay with metrics off and on (scraped each second), per pair and as medians."""
    out = ["| figure | metrics off | metrics on | on/off per pair | median on/off |", "|---|---:|---:|---|---:|"]
    for case in cases:
        for suffix, field, higher in FIGURES[case.kind]:
            recs = [r for r in records if r["case"] == case.id and r["config"] == case.config]
            per = {s: {r["pair"]: value_of(r, field) for r in recs if r["server"] == s} for s in ("ours", "ours-metrics")}
            rs = []
            for p in range(pairs):
                a, b = per["ours-metrics"].get(p), per["ours"].get(p)
                rs.append(a / b if a is not None and b else None)
            per_text, med = ratio_text(rs)
            out.append("| %s%s (%s) | %s | %s | %s | %s |" % (
                case.describe(), suffix, "one thread" if case.config == "1" else "all cores",
                fmt(median(list(per["ours"].values())), field), fmt(median(list(per["ours-metrics"].values())), field),
                per_text, med))
    return "\n".join(out)


def value_of(rec, field):
    r = rec.get("result") or {}
    if field == "per_alloc_bytes":
        a, b, n = rec.get("rss_after_kb"), rec.get("rss_before_kb"), r.get("ready")
        return (a - b) * 1024.0 / n if a is not None and b is not None and n else None
    if field in ROW_NAMES:
        n = rec.get(field[:-len("_per_rt")] + "_per_s")
        return n / r["rtps"] if n is not None and r.get("rtps") else None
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
# Over TCP, the kernel's work per round trip follows the segments on the wire
# (client's and server's together): the same count for two servers means the
# same work below them.
TCP_FIGURES = [("", "tcp_segments_per_rt", False), ("", "tcp_data_segments_per_rt", False)]
# Their rows' names, in place of the rate's.
ROW_NAMES = {"tcp_segments_per_rt": "TCP segments per round trip",
             "tcp_data_segments_per_rt": "TCP segments with data per round trip"}


def row_name(case, field):
    name = case.describe()
    return name.replace("round trips/s", ROW_NAMES[field], 1) if field in ROW_NAMES else name


def figures_of(case):
    return FIGURES[case.kind] + (TCP_FIGURES if case.kind == "rtps" and case.transport == "tcp" else [])


def fmt(v, field):
    if v is None:
        return "–"
    if field in ("p50_us", "p99_us"):
        return "%.0f" % v
    if field in ROW_NAMES:
        return "%.2f" % v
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
        for suffix, field, higher in figures_of(case):
            recs = [r for r in records if r["case"] == case.id and r["config"] == case.config]
            per = {s: {r["pair"]: value_of(r, field) for r in recs if r["server"] == s} for s in case.servers}
            ratios = {}
            for other in ("coturn", "forwarder"):
                if other not in case.servers:
                    continue
                rs = []
                for p in range(pairs):
                    a, b = per["ours"].get(p), per[other].get(p)
                    rs.append(a / b if a is not None and b else None)
                ratios[other] = rs
            gen = [r["result"].get("gen_cpu_cores") for r in recs if r.get("result")]
            busy = [r["result"].get("gen_max_thread_busy") for r in recs if r.get("result")]
            srv_cpu = {s: median([r.get("server_cpu_cores") for r in recs if r["server"] == s]) for s in case.servers}
            loss = {s: median([(r.get("result") or {}).get("loss_ratio") for r in recs if r["server"] == s])
                    for s in case.servers}
            rows[case.config].append(dict(
                name=row_name(case, field),
                suffix=suffix, field=field, higher=higher, kind=case.kind, case=case,
                medians={s: median(list(per[s].values())) for s in case.servers}, per=per,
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
            if row["case"].servers == ("wine",) and row["field"] == "rtps":
                by_case.setdefault(row["case"].id, {})[config] = row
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
                    if row["field"] == "rtps" and c.transport == "udp" and c.mode == "channel" \
                            and c.size == size and row["medians"].get(server) is not None:
                        pts.append((c.allocations, row["medians"][server]))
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


def machine_section(args, plan, records, started, load_before, load_after):
    """The title, the machine and how busy it was, and the scheduling the run used."""
    mem_total = ""
    try:
        mem_total = "%.1f GiB" % (os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30)
    except (ValueError, OSError):
        pass
    busy = [r.get("machine_busy") for r in records if r.get("machine_busy") is not None]
    steal = [r.get("machine_steal") for r in records if r.get("machine_steal") is not None]
    return [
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
        "pair, the order turning by one server each pair (so none always runs first), and the tables give medians "
        "and per-pair ratios rather than single runs. "
        + ("This run used SCHED_FIFO (`--sched fifo`): the servers and the generator preempt the other work, so "
           "a server that has work gets its cores at once and the rates measure the server rather than the "
           "scheduler." if plan.sched == "fifo" else
           "This run used `nice` (the default): on a busy machine a server then does not always get its whole core "
           "(see the server CPU column), so compare the rates per server CPU-second as well, or run with "
           "`--sched fifo` (`ZJO_BENCH_SCHED=fifo`) where starving other work for the run is acceptable."),
        "",
    ]


def method_section(plan, records):
    """How it is measured, with the servers' and the generator's command lines."""
    threads_all = plan.configs["all"][0]
    lines = [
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
        "- TCP segments per round trip: the segments TCP sent in the namespace over the measured window (`OutSegs` "
        "of /proc/net/snmp, and `TCPOrigDataSent` of /proc/net/netstat for those carrying data), from client and "
        "server together, divided by the round trips. Most of a server's time over TCP is the kernel's work on "
        "these segments (on loopback a sender's core also does the receiving side), so where two servers put the "
        "same segments on the wire, only their own work (system calls, user time) tells them apart.",
        "",
        "Server command lines (one-thread and all-cores variants differ only in cores and thread count):",
        "",
    ]
    lines = [line for line in lines if line is not None]
    ex = {}
    for r in records:
        if r.get("server_argv") and (r["server"], r["config"]) not in ex:
            ex[(r["server"], r["config"])] = r["server_argv"]
    for (server, config), argv in sorted(ex.items()):
        if config == "1":
            lines.append("- %s: `%s`" % (LABEL[server], command_text(argv)))
    gen_example = next((r["generator_argv"] for r in records if r["kind"] == "rtps"), [])
    return lines + ["", "Generator, for example: `%s`" % command_text(gen_example), ""]


def tables_section(args, plan, rows):
    """The tables per configuration, then the Windows build's."""
    threads_all = plan.configs["all"][0]
    lines = []
    for config, title in (("1", "One thread (server on core %s)" % cores_text(plan.server_one)),
                          ("all", "All cores (server on cores %s, %d threads)" % (cores_text(plan.server_all),
                                                                                  threads_all))):
        ours_rows = [r for r in rows[config] if r["case"].servers != ("wine",)]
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
    return lines


def micro_section(args, plan):
    """The engine's microbenchmarks, when the run saved them."""
    micro = None
    try:
        with open(args.micro) as f:
            micro = json.load(f)
    except (OSError, ValueError, AttributeError, TypeError):
        pass
    if not micro:
        return []
    return ["## Per-message costs without I/O", "",
            "`zjo-engine-bench` (Google Benchmark, on core %s): the engine handling one datagram of an "
            "allocation set up as the generator sets it up (fake sockets), authentication of one Allocate "
            "(nonce, credential check, key, MESSAGE-INTEGRITY), decoding, and the client's credential "
            "derivation. The end-to-end figures above are dominated by the kernel's cost per packet; these "
            "show the relay's own share." % cores_text(plan.server_one), "", micro_table(micro), ""]


def closing_section(args, records):
    """Errors and losses, the last metrics comparison, the commands."""
    n = notes(records)
    lines = ["## Errors, losses and failures seen", "",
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
    return lines


def report(args, plan, cases, records, started, load_before, load_after, md_path, png_path):
    rows = summarize(records, cases, args.pairs)
    have_plot = False
    try:
        plot(rows, png_path, plan)
        have_plot = True
    except Exception as e:  # the tables stand without the plot
        print("bench: no plot: %s" % e, file=sys.stderr)
    lines = machine_section(args, plan, records, started, load_before, load_after)
    lines += method_section(plan, records)
    lines += tables_section(args, plan, rows)
    if have_plot:
        lines += ["## Round trips per second against allocations", "",
                  "![round trips per second](%s)" % os.path.basename(png_path), ""]
    lines += micro_section(args, plan)
    lines += closing_section(args, records)
    with open(md_path, "w") as f:
        f.write("\n".join(lines))


def micro_table(data):
    out = ["| benchmark | time per call (ns) | calls per second |", "|---|---:|---:|"]
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}.get(b.get("time_unit", "ns"), 1)
        out.append("| %s | %s | %s |" % (b["name"], "{:,.0f}".format(ns) if ns >= 100 else "%.1f" % ns,
                                         "{:,.0f}".format(1e9 / ns) if ns else "–"))
    return "\n".join(out)
