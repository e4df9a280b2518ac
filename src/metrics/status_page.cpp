/*
 * Renders the status page and its traffic chart as strings, from nothing but the arguments. The
 * page is the fixed HTML cut in two at a marker line, with the figures, settings, chart and tables
 * written between the halves from one PageInput, so they all describe the same moment. The chart
 * turns running byte totals into rates by taking differences between neighbouring points. The
 * small helpers insert text as they get it, so free text must pass through html() before it
 * reaches them.
 */
#include "metrics/status_page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/quote.hpp"
#include "metrics/status_page_html.hpp"
#include "metrics/text.hpp"

namespace zjo::metrics {
namespace {

// ---- The chart ----

constexpr double kWidth = 720, kHeight = 200, kLeft = 70, kRight = 14, kTop = 12, kBottom = 26;
// The area inside the margins: 720 - 70 - 14 = 636 wide and 200 - 12 - 26 = 162 high.
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;

// The default single decimal is enough for SVG coordinates and keeps the paths short. Text beyond
// 31 characters is cut, not written past the buffer.
std::string fixed(double v, int decimals = 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A rate of the axis (1, 2 or 5 times a power of ten, or half of one) with its unit.
std::string rateText(double v) {
    // Units go up in steps of 1000, not 1024, and stop at the last one: 2,500,000 becomes "2.5
    // MB/s".
    static constexpr const char* kUnits[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
    std::size_t u = 0;
    while (v >= 1000 && u + 1 < std::size(kUnits)) v /= 1000, ++u;
    // The repeated division can leave a tiny error, so a value this close to an integer counts as
    // whole and prints without decimals. Below 0.1 a second decimal is kept, or 0.05 would lose
    // its meaning.
    const bool whole = std::fabs(v - std::round(v)) < 1e-9;
    return (whole ? fixed(v, 0) : fixed(v, v < 0.1 ? 2 : 1)) + " " + kUnits[u];
}

// The smallest of 1, 2 and 5 times a power of ten at or above v.
double niceAbove(double v) {
    // v must be above zero, as the logarithm has no finite value there. For 3400, p is 1000; 1000
    // and 2000 are too small, so the result is 5000. The slight tolerance stops a rounding error
    // just above 2000 from doubling the scale to 5000.
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v * (1 - 1e-12)) return m * p;
    return 10 * p;
}

// One flat stretch of the chart. The start may be clipped to the window's left edge, while the
// rates still describe the whole interval.
struct Step {
    double from, to, toPeer, toClient;  // times, and rates in bytes per second
};

// y is the text's baseline. The text goes in unescaped, which lets callers pass entities such as
// the minus sign of the time labels.
std::string svgText(double x, double y, std::string_view anchor, const std::string& text) {
    return "<text x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" text-anchor=\"" + std::string(anchor) +
           "\" font-size=\"11\" fill=\"#5b6472\">" + text + "</text>";
}

// ---- The page ----

// The value inside the first label's quotes: `reason="stale_nonce"` gives stale_nonce.
std::string labelOf(const std::string& labels) {
    // Runs from the first quote to the last one of the whole string, so it expects a single label.
    // Text without a pair of quotes comes back unchanged.
    const auto a = labels.find('"');
    const auto b = labels.rfind('"');
    if (a == std::string::npos || b <= a) return labels;
    return labels.substr(a + 1, b - a - 1);
}

// Adds up the samples whatever their labels; a name that is not among the figures gives 0.
double sumOf(const std::vector<Family>& figures, std::string_view name) {
    double total = 0;
    for (const auto& f : figures)
        if (f.name == name)
            for (const auto& s : f.samples) total += s.value;
    return total;
}

std::string utcTime(double unixSeconds) {
    using namespace std::chrono;
    // Cut down to a whole second, never rounded up, so the page does not show a time still to
    // come: 86461.9 gives 1970-01-02 00:01:01 UTC. Flooring to days next keeps the time of day
    // positive even before 1970.
    const auto s = sys_seconds(seconds(static_cast<std::int64_t>(std::floor(unixSeconds))));
    const auto day = floor<days>(s);
    const year_month_day date(day);
    const hh_mm_ss time(s - day);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

// The text is placed as HTML, so the caller escapes it where needed.
std::string cell(std::string_view id, const std::string& text) {
    return "<span id=\"" + std::string(id) + "\">" + text + "</span>";
}

// The page's fixed part, from status_page.html: what comes before the line
// that holds the figures, and what comes after it.
constexpr std::string_view kFiguresLine = "<!-- figures -->\n";
// Found at compile time: the two assertions below make a missing or repeated marker a build error
// instead of a broken page.
constexpr std::size_t kFiguresAt = page::kHtml.find(kFiguresLine);
static_assert(kFiguresAt != std::string_view::npos, "status_page.html has no line for the figures");
static_assert(page::kHtml.find(kFiguresLine, kFiguresAt + 1) == std::string_view::npos,
              "status_page.html has more than one line for the figures");
constexpr std::string_view kHead = page::kHtml.substr(0, kFiguresAt);
// The marker includes its newline, so the tail starts cleanly at the following line and the marker
// itself is not sent.
constexpr std::string_view kTail = page::kHtml.substr(kFiguresAt + kFiguresLine.size());

void settingsTable(std::string& out, const SettingsInForce& s) {
    // Values are not escaped here; the rows that show configured text call html() themselves.
    const auto row = [&](std::string_view what, std::string_view id, const std::string& value) {
        out += "<tr><th>" + std::string(what) + "</th><td id=\"" + std::string(id) + "\">" + value + "</td></tr>\n";
    };
    out += "<h2>Settings in force</h2>\n<table id=\"settings\">\n";
    row("port (UDP and TCP)", "set-port", std::to_string(s.port));
    // Both ends count: ports 49152 to 65535 make 16,384. A reversed range counts as 0 rather than
    // a negative number, which would turn huge in the unsigned cast below.
    const std::int64_t size = s.maxPort >= s.minPort ? s.maxPort - s.minPort + 1 : 0;
    row("relayed addresses", "set-relayed",
        html(s.relayedIp) + ":" + std::to_string(s.minPort) + "-" + std::to_string(s.maxPort) + " (" +
            grouped(static_cast<std::uint64_t>(size)) + (size == 1 ? " port)" : " ports)"));
    row("private peers allowed", "set-private", s.privatePeers ? "yes" : "no");
    row("diagnostic level<span class=\"var\">ZJO_RELAY_TURN_LOG</span>", "set-log", html(s.logLevel));
    row("event loops<span class=\"var\">ZJO_RELAY_TURN_THREADS</span>", "set-threads", std::to_string(s.threads));
    out += "</table>\n";
}

// The note is written even for an empty list, and it tells three cases apart: nothing, a shortened
// list, and a complete one. The rows are printed in the order given, so the "busiest first"
// wording relies on the list arriving sorted.
void allocationsTable(std::string& out, const AllocationList& list) {
    out += "<h2>Allocations now</h2>\n<div class=\"sub\" id=\"alloc-note\">";
    const std::string total = grouped(static_cast<std::uint64_t>(list.total));
    if (list.total == 0) {
        out += "none";
    } else if (list.rows.size() < list.total) {
        out += "the busiest " + grouped(static_cast<std::uint64_t>(list.rows.size())) + " of " + total +
               ", by payload bytes relayed both ways";
    } else {
        out += list.total == 1 ? std::string("1 allocation")
                               : total + " allocations, busiest first (by payload bytes relayed both ways)";
    }
    // Added to whichever note came before: with loops missing, even "none" may be incomplete.
    if (list.answered < list.loops)
        out += "; only " + std::to_string(list.answered) + " of " + std::to_string(list.loops) +
               " event loops answered in time, the others' allocations are missing";
    out += "</div>\n";
    // The note's div is already closed here, so leaving early keeps the HTML balanced.
    if (list.rows.empty()) return;
    out += "<div class=\"wide\"><table id=\"allocations\">\n"
           "<tr><th rowspan=\"2\">client</th><th rowspan=\"2\">transport</th><th rowspan=\"2\">username</th>"
           "<th rowspan=\"2\">relayed</th><th rowspan=\"2\" class=\"n\">age</th>"
           "<th colspan=\"2\" class=\"g\">to the peers</th><th colspan=\"2\" class=\"g\">to the client</th></tr>\n"
           "<tr><th class=\"n\">datagrams</th><th class=\"n\">payload bytes</th>"
           "<th class=\"n\">datagrams</th><th class=\"n\">payload bytes</th></tr>\n";
    for (const auto& r : list.rows) {
        // A transport other than the two known ones is shown as it stands. For the username,
        // html() comes last so that it also escapes whatever quote() puts in.
        out += "<tr class=\"alloc\"><td class=\"c\">" + html(r.client) + "</td><td class=\"t\">" +
               html(r.transport == "tcp" ? "TCP" : r.transport == "udp" ? "UDP" : r.transport) +
               "</td><td class=\"u\">" + html(quote(r.username)) + "</td><td class=\"r\">" + html(r.relayed) +
               "</td><td class=\"n\">" + duration(r.ageSeconds) + "</td>";
        // The order must match the header's columns: datagrams then bytes to the peers, then the
        // same to the client.
        for (const std::uint64_t v : {r.datagramsToPeer, r.bytesToPeer, r.datagramsToClient, r.bytesToClient})
            out += "<td class=\"n\">" + grouped(v) + "</td>";
        out += "</tr>\n";
    }
    out += "</table></div>\n";
}

void refusalsTable(std::string& out, const std::vector<Family>& figures) {
    out += "<h2>Refusals and drops</h2>\n<table id=\"refusals\"><tr><th>what</th><th>reason</th>"
           "<th class=\"n\">count</th></tr>\n";
    bool any = false;
    for (const auto& f : figures) {
        std::string_view what;
        if (f.name == kDropped) what = "dropped";
        else if (f.name == kAuthFailures) what = "authentication failed";
        else if (f.name == kPeersRefused) what = "peer refused";
        else continue;
        for (const auto& s : f.samples) {
            // Written as a negation so that NaN is skipped along with zero and negative values.
            if (!(s.value > 0)) continue;
            any = true;
            // A sample without labels has no reason to read out, so it gets a fixed one.
            const std::string why = s.labels.empty() ? "peer policy" : labelOf(s.labels);
            out += "<tr><td>" + std::string(what) + "</td><td>" + html(why) + "</td><td class=\"n\">" +
                   grouped(s.value) + "</td></tr>\n";
        }
    }
    // Decided by the rows printed, not by the families present: counters that are all zero also
    // end up here.
    if (!any) out += "<tr><td>none so far</td><td></td><td></td></tr>\n";
    out += "</table>\n";
}

}  // namespace

std::string chartSvg(const std::vector<HistoryPoint>& points, double now) {
    const double start = now - kChartSeconds;
    // Maps a time to a horizontal position, held within the plot: the window's start gives 70, its
    // middle 388 and now 706.
    const auto x = [&](double t) { return kLeft + std::clamp((t - start) / kChartSeconds, 0.0, 1.0) * kPlotW; };
    std::string out = "<svg id=\"chart\" width=\"" + fixed(kWidth, 0) + "\" height=\"" + fixed(kHeight, 0) +
                      "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kHeight, 0) +
                      "\" role=\"img\" aria-label=\"payload bytes per second each way, last ten minutes\">";
    // The time axis: a line every two minutes, labelled back from now.
    for (int k = 0; k <= 5; ++k) {
        // Six lines, 636 / 5 = 127.2 apart. The labels count down from a fixed 10 minutes, so they
        // hold only while kChartSeconds is 600.
        const double at = kLeft + kPlotW * k / 5;
        out += "<line x1=\"" + fixed(at) + "\" y1=\"" + fixed(kTop) + "\" x2=\"" + fixed(at) + "\" y2=\"" +
               fixed(kTop + kPlotH) + "\" stroke=\"#eef0f3\"/>";
        const std::string label = k == 5 ? "now" : "&#8722;" + std::to_string(10 - 2 * k) + " min";
        // The outer labels are anchored at their edge instead of centred, which keeps "now" from
        // running past the right side.
        out += svgText(at, kHeight - 8, k == 0 ? "start" : k == 5 ? "end" : "middle", label);
    }
    out += "<line x1=\"" + fixed(kLeft) + "\" y1=\"" + fixed(kTop + kPlotH) + "\" x2=\"" + fixed(kLeft + kPlotW) +
           "\" y2=\"" + fixed(kTop + kPlotH) + "\" stroke=\"#8b94a1\"/>";

    // One step per interval between two points that ends inside the window;
    // the running interval is drawn once it ends, never as a partial one.
    std::vector<Step> steps;
    // Starting at 1 pairs each point with the one before it; fewer than two points give no steps.
    for (std::size_t i = 1; i < points.size(); ++i) {
        const HistoryPoint &a = points[i - 1], &b = points[i];
        const double dt = b.at - a.at;
        // A zero or negative dt would spoil the division below. The other tests drop intervals
        // that ended before the window or that end after now.
        if (dt <= 0 || b.at <= start || b.at > now) continue;
        // Totals of 4,000 and then 54,000 bytes ten seconds apart give 5,000 bytes per second. The
        // division uses the full dt even if the start is clipped, since the bytes belong to the
        // whole interval. A total that went down counts as 0, not as a negative rate.
        steps.push_back(Step{std::max(a.at, start), b.at, std::max(0.0, b.toPeer - a.toPeer) / dt,
                             std::max(0.0, b.toClient - a.toClient) / dt});
    }
    // One peak for both directions, so the two lines share a scale and can be compared.
    double top = 0;
    for (const auto& s : steps) top = std::max({top, s.toPeer, s.toClient});
    const double midY = kTop + kPlotH / 2;
    if (steps.empty()) {
        out += svgText(kLeft + kPlotW / 2, midY, "middle", "no complete interval yet: a point is taken every ten seconds");
        return out + "</svg>";
    }
    // Has to come before niceAbove and the divisions by top, neither of which can take zero.
    if (top <= 0) {
        out += svgText(kLeft + kPlotW / 2, midY, "middle", "nothing relayed in the last ten minutes");
        return out + "</svg>";
    }
    top = niceAbove(top);
    // With top at 5000, the lines lie at y = 93 for 2.5 kB/s and y = 12 for 5 kB/s; SVG's y grows
    // downwards, hence the subtraction.
    for (const double v : {top / 2, top}) {
        const double y = kTop + kPlotH - kPlotH * v / top;
        out += "<line x1=\"" + fixed(kLeft) + "\" y1=\"" + fixed(y) + "\" x2=\"" + fixed(kLeft + kPlotW) + "\" y2=\"" +
               fixed(y) + "\" stroke=\"#eef0f3\"/>";
        out += svgText(kLeft - 6, y + 4, "end", rateText(v));
    }
    out += svgText(kLeft - 6, kTop + kPlotH + 4, "end", "0");
    // To the peers wide and under, to the clients narrow and over it: where
    // the two are equal, both stay visible.
    const struct {
        // A pointer to member picks the rate, so one loop draws both series. Their order matters,
        // as SVG paints later paths over earlier ones.
        double Step::*rate;
        const char* color;
        const char* width;
    } kSeries[] = {{&Step::toPeer, "#1f6feb", "6"}, {&Step::toClient, "#d9822b", "2"}};
    for (const auto& series : kSeries) {
        std::string d;
        // Matches no step's start in Unix time, so the first step opens the path with a move.
        double lastTo = -1;
        for (const auto& s : steps) {
            // Rates of 2500 and then 5000 under a top of 5000, from the window's start, give
            // "M70.0 93.0H80.6V12.0H91.2": ten seconds are 10.6 wide. Comparing doubles exactly
            // works here because neighbouring steps take their shared edge from the same point.
            // After a gap the times differ, and a new move leaves the gap undrawn.
            const std::string y = fixed(kTop + kPlotH - kPlotH * (s.*series.rate) / top);
            // Appended piece by piece: GCC 12 warns falsely of an overlap on "M" + string.
            if (s.from == lastTo) d += 'V';
            else d.append("M").append(fixed(x(s.from))).append(" ");
            d.append(y).append("H").append(fixed(x(s.to)));
            lastTo = s.to;
        }
        out += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + series.color + "\" stroke-width=\"" + series.width +
               "\" stroke-linejoin=\"round\"/>";
    }
    return out + "</svg>";
}

std::string statusPage(const PageInput& in) {
    const auto& m = in.figures;
    const auto v = [&](std::string_view name, std::string_view labels = {}) { return valueOf(m, name, labels); };
    std::string version = "?";
    // The version is the label of the build figure's first sample, not its value; "?" stays if
    // there is none.
    for (const auto& f : m)
        if (f.name == kBuildInfo && !f.samples.empty()) version = labelOf(f.samples.front().labels);
    const double udp = v(kAllocations, kUdp), tcp = v(kAllocations, kTcp);
    const double started = v(kStartTime);

    std::string out(kHead);
    // A size guess of 400 bytes per row to spare reallocations; the string still grows beyond it
    // if needed.
    out.reserve(16 * 1024 + in.allocations.rows.size() * 400);
    // Opens the "live" block, which holds everything that varies and is closed just before the
    // tail. A start time of 0 shows an uptime of 0s instead of the decades since 1970.
    out += "<div id=\"live\">\n<div class=\"sub\">version " + cell("version", html(version)) + " &middot; up " +
           cell("uptime", duration(started > 0 ? in.now - started : 0)) + " &middot; updated " +
           cell("updated", utcTime(in.now)) + "</div>\n";
    out += "<div class=\"cards\">\n";
    // `what` is HTML, not plain text: the first card nests two cells in it.
    const auto card = [&](std::string_view id, double value, const std::string& what) {
        out += "<div class=\"card\"><b id=\"" + std::string(id) + "\">" + grouped(value) + "</b><span>" + what +
               "</span></div>\n";
    };
    card("alloc-now", udp + tcp,
         "allocations now (UDP " + cell("alloc-udp", grouped(udp)) + ", TCP " + cell("alloc-tcp", grouped(tcp)) + ")");
    card("ports-free", v(kPortsFree), "relayed ports free of " + grouped(v(kPorts)));
    card("tcp-conns", v(kTcpConnections), "client TCP connections");
    card("alloc-made", sumOf(m, kAllocationsMade), "allocations made since the start");
    out += "</div>\n";

    settingsTable(out, in.settings);

    const auto figure = [&](std::string_view id, std::string_view name, std::string_view labels) {
        return "<td class=\"n\" id=\"" + std::string(id) + "\">" + grouped(v(name, labels)) + "</td>";
    };
    out += "<h2>Relayed since the start</h2>\n<table><tr><th></th><th class=\"n\">datagrams</th>"
           "<th class=\"n\">payload bytes</th></tr>\n";
    out += "<tr><td>to peers</td>" + figure("dg-to-peer", kDatagrams, kToPeer) +
           figure("bytes-to-peer", kBytes, kToPeer) + "</tr>\n";
    out += "<tr><td>to clients</td>" + figure("dg-to-client", kDatagrams, kToClient) +
           figure("bytes-to-client", kBytes, kToClient) + "</tr></table>\n";

    // The key below repeats the colours and widths of kSeries in chartSvg, so change them
    // together.
    out += "<h2>Traffic, last ten minutes (payload bytes per second)</h2>\n" + chartSvg(in.history, in.now) + "\n";
    out += "<div class=\"sub\"><svg class=\"key\" width=\"26\" height=\"8\"><line x1=\"0\" y1=\"4\" x2=\"26\" y2=\"4\" "
           "stroke=\"#1f6feb\" stroke-width=\"6\"/></svg>to peers"
           "<svg class=\"key\" width=\"26\" height=\"8\"><line x1=\"0\" y1=\"4\" x2=\"26\" y2=\"4\" stroke=\"#d9822b\" "
           "stroke-width=\"2\"/></svg>to clients, drawn over the other &middot; one step per " +
           std::to_string(in.historyInterval) + " seconds; the running interval is added when it ends</div>\n";

    allocationsTable(out, in.allocations);
    refusalsTable(out, m);
    out += "</div>\n";
    out += kTail;
    return out;
}

}  // namespace zjo::metrics
