/*
 * Checks what is drawn from the metric figures: the text exposition, the JSON history, the HTML
 * status page and its SVG chart. The tests build families, allocation rows, settings and history
 * points by hand, pass them to the rendering functions with a fixed time, and search the returned
 * text. Expected numbers follow from those inputs, so the two have to be changed together. The
 * helpers cellOf and paths rely on the order of attributes in the markup.
 */
#include "metrics/status_page.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "metrics/allocations.hpp"
#include "metrics/text.hpp"

namespace zjo::metrics {
namespace {

// Covers the cases of the text format: two samples in one family, a label value with quotes and a
// backslash, a fraction, and an empty label set, which is written without braces.
std::vector<Family> figures() {
    return {
        {"zjo_relay_relayed_bytes_total", "Payload bytes relayed, by direction.", Kind::Counter,
         {{"direction=\"to_peer\"", 3000}, {"direction=\"to_client\"", 2500}}},
        {"zjo_relay_build_info", "The build.", Kind::Gauge, {{"version=\"" + labelValue("1.0 \"x\"\\") + "\"", 1}}},
        {"zjo_relay_loop_cpu_seconds_total", "CPU.", Kind::Counter, {{"loop=\"0\"", 0.25}}},
        {"zjo_relay_tcp_connections", "Open.", Kind::Gauge, {{"", 2}}},
    };
}

TEST(Exposition, TextFormat) {
    EXPECT_EQ(render(figures()),
              "# HELP zjo_relay_relayed_bytes_total Payload bytes relayed, by direction.\n"
              "# TYPE zjo_relay_relayed_bytes_total counter\n"
              "zjo_relay_relayed_bytes_total{direction=\"to_peer\"} 3000\n"
              "zjo_relay_relayed_bytes_total{direction=\"to_client\"} 2500\n"
              "# HELP zjo_relay_build_info The build.\n"
              "# TYPE zjo_relay_build_info gauge\n"
              "zjo_relay_build_info{version=\"1.0 \\\"x\\\"\\\\\"} 1\n"
              "# HELP zjo_relay_loop_cpu_seconds_total CPU.\n"
              "# TYPE zjo_relay_loop_cpu_seconds_total counter\n"
              "zjo_relay_loop_cpu_seconds_total{loop=\"0\"} 0.25\n"
              "# HELP zjo_relay_tcp_connections Open.\n"
              "# TYPE zjo_relay_tcp_connections gauge\n"
              "zjo_relay_tcp_connections 2\n");
}

TEST(Exposition, HistoryKeepsTheLastPointsAndEndsWithNow) {
    // Two points are kept, so recording the third drops the one at 100.5. The point for now comes
    // on top of those two, and its time 125.9 is cut to 125.
    History h(2, 10);
    h.record(100.5, 1, 2);
    h.record(110, 3, 4);
    h.record(120, 5, 6);
    EXPECT_EQ(h.json(125.9, 7, 8), "{\"now\":125,\"interval\":10,\"points\":[[110,3,4],[120,5,6],[125,7,8]]}");
}

TEST(StatusPage, SelfContained) {
    const std::string page = statusPage(PageInput{figures(), {}, {}, {}, 10, 1000});
    // Nothing is fetched from elsewhere: no scheme or protocol-relative URL, no external script or sheet.
    for (const char* outside : {"http://", "https://", "//cdn", "src=\"", "<link", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // Besides its cells the page has to carry its own refresh: a timer, and a fetch of / from the
    // same server.
    for (const char* id : {"id=\"uptime\"", "id=\"version\"", "id=\"alloc-now\"", "id=\"ports-free\"",
                           "id=\"chart\"", "id=\"refusals\"", "id=\"live\"", "fetch(\"/\"", "setInterval("})
        EXPECT_NE(page.find(id), std::string::npos) << id;
}

}  // namespace
}  // namespace zjo::metrics

namespace zjo::metrics {
namespace {

// The two transports add up to 1,234, and the bytes to the peer exceed 32 bits, so a cell that
// overflowed or shortened them would show. The start time of 1000 is the base for the uptime.
std::vector<Family> busyFigures() {
    return {
        {"zjo_relay_allocations", "", Kind::Gauge, {{"transport=\"udp\"", 1200}, {"transport=\"tcp\"", 34}}},
        {"zjo_relay_relayed_datagrams_total", "", Kind::Counter, {{"direction=\"to_peer\"", 1234567}, {"direction=\"to_client\"", 5}}},
        {"zjo_relay_relayed_bytes_total", "", Kind::Counter, {{"direction=\"to_peer\"", 9876543210.0}, {"direction=\"to_client\"", 999}}},
        {"zjo_relay_relayed_ports", "", Kind::Gauge, {{"", 16000}}},
        {"zjo_relay_datagrams_dropped_total", "", Kind::Counter, {{"reason=\"no_permission\"", 4321}, {"reason=\"malformed\"", 0}}},
        {"zjo_relay_start_time_seconds", "", Kind::Gauge, {{"", 1000}}},
        {"zjo_relay_build_info", "", Kind::Gauge, {{"version=\"1.2.3\"", 1}}},
    };
}

// The text between id="ID"> and the next tag.
std::string cellOf(const std::string& page, const std::string& id) {
    // The id has to be the last attribute of its tag, as the match runs up to the end of the tag.
    // A missing cell gives "absent", which can be told from an empty one.
    const std::string open = "id=\"" + id + "\">";
    const auto at = page.find(open);
    if (at == std::string::npos) return "absent";
    const auto from = at + open.size();
    return page.substr(from, page.find('<', from) - from);
}

TEST(StatusPage, ShowsTheAllocationsEscapedAndTheSettings) {
    AllocationList list;
    list.total = 1234;
    list.loops = 4;
    list.answered = 3;
    const std::string hostile = "1797947911:<img src=x onerror=alert(1)>\"&'";
    list.rows.push_back(AllocationRow{"198.51.100.7:55457", hostile, "tcp", "203.0.113.1:49224", 3725, 1500, 2000000,
                                      7, 350});
    // 99 more rows make 100 out of a total of 1,234, and 3 of 4 loops answered, so the note below
    // needs both of its parts.
    for (int i = 1; i < 100; ++i)
        list.rows.push_back(AllocationRow{"198.51.100.8:" + std::to_string(i), "u", "udp", "203.0.113.1:50000", 1, 0, 0, 0, 0});
    const SettingsInForce settings{3478, "203.0.113.1", 49160, 65535, false, "info", 4};
    // The uptime is 90061 s = 86400 + 3600 + 60 + 1, shown as 1d 1h 1m 1s. The time itself is
    // 91061 s after the epoch, one day and 4661 s, which is 01:17:41 on the second day.
    const std::string page = statusPage(PageInput{busyFigures(), list, settings, {}, 10, 1000 + 90061});

    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find(hostile), std::string::npos);
    // The name is escaped twice: first quoted as a string, which puts a backslash before its inner
    // double quote, and then escaped for HTML, the added outer quotes included.
    EXPECT_NE(page.find("<td class=\"u\">&quot;1797947911:&lt;img src=x onerror=alert(1)&gt;\\&quot;&amp;&#39;&quot;</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"c\">198.51.100.7:55457</td><td class=\"t\">TCP</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"r\">203.0.113.1:49224</td><td class=\"n\">1h 2m 5s</td><td class=\"n\">1,500</td>"
                        "<td class=\"n\">2,000,000</td><td class=\"n\">7</td><td class=\"n\">350</td></tr>"),
              std::string::npos);
    std::size_t rows = 0;
    for (auto at = page.find("<tr class=\"alloc\">"); at != std::string::npos; at = page.find("<tr class=\"alloc\">", at + 1))
        ++rows;
    EXPECT_EQ(rows, 100u);
    EXPECT_EQ(cellOf(page, "alloc-note"), "the busiest 100 of 1,234, by payload bytes relayed both ways; only 3 of 4 "
                                          "event loops answered in time, the others' allocations are missing");

    // Both ends of the port range count: 65535 - 49160 + 1 = 16,376.
    const std::pair<const char*, const char*> kCells[] = {
        {"alloc-now", "1,234"}, {"alloc-udp", "1,200"}, {"alloc-tcp", "34"}, {"dg-to-peer", "1,234,567"},
        {"bytes-to-peer", "9,876,543,210"}, {"dg-to-client", "5"}, {"bytes-to-client", "999"},
        {"ports-free", "0"}, {"uptime", "1d 1h 1m 1s"}, {"version", "1.2.3"}, {"updated", "1970-01-02 01:17:41 UTC"},
        {"set-port", "3478"}, {"set-relayed", "203.0.113.1:49160-65535 (16,376 ports)"}, {"set-private", "no"},
        {"set-log", "info"}, {"set-threads", "4"},
    };
    for (const auto& [id, text] : kCells) EXPECT_EQ(cellOf(page, id), text) << id;
    EXPECT_NE(page.find("<td>dropped</td><td>no_permission</td><td class=\"n\">4,321</td>"), std::string::npos);
    EXPECT_EQ(page.find("malformed"), std::string::npos);  // nothing to show
    EXPECT_NE(page.find("payload bytes"), std::string::npos);

    // No allocations: a line saying so, no table.
    const std::string none = statusPage(PageInput{busyFigures(), {}, settings, {}, 10, 2000});
    // The figures still report 1,234 allocations, but the note goes by the list, which is empty.
    EXPECT_EQ(cellOf(none, "alloc-note"), "none");
    EXPECT_EQ(none.find("id=\"allocations\""), std::string::npos);
}

// The x coordinates of a path's steps: every number after M or H.
std::vector<std::string> stepEnds(const std::string& d) {
    std::vector<std::string> out;
    // M is followed by x and then y, and H by x alone, so the first number after either is an x. V
    // holds only a y and is passed over.
    static const std::regex number("[MH]([0-9.]+)");
    for (std::sregex_iterator it(d.begin(), d.end(), number), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

std::vector<std::string> paths(const std::string& svg) {
    std::vector<std::string> out;
    // Matches only where d is the first attribute of the tag.
    static const std::regex path("<path d=\"([^\"]*)\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), path), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

TEST(StatusPage, ChartOverTheLastTenMinutes) {
    const double now = 10'000;
    // The time axis is there in every case, labelled back from now.
    const auto axis = [](const std::string& svg) {
        for (const char* label : {">&#8722;10 min<", ">&#8722;8 min<", ">&#8722;2 min<", ">now<"})
            EXPECT_NE(svg.find(label), std::string::npos) << label;
    };
    struct Empty {
        const char* name;
        std::vector<HistoryPoint> points;
        const char* says;
    };
    // A rate needs two points, so a single one draws nothing. The window opens at 10'000 - 600 =
    // 9'400, and the interval from 9'000 to 9'390 ended before that. Two equal counters do make a
    // complete interval, but its rate is 0, which has a message of its own.
    const Empty kEmpty[] = {
        {"no point", {}, "no complete interval yet"},
        {"one point", {{9'995, 0, 0}}, "no complete interval yet"},
        {"older than ten minutes", {{9'000, 0, 0}, {9'390, 500, 500}}, "no complete interval yet"},
        {"no traffic", {{9'980, 70, 70}, {9'990, 70, 70}}, "nothing relayed in the last ten minutes"},
    };
    for (const auto& c : kEmpty) {
        SCOPED_TRACE(c.name);
        const std::string svg = chartSvg(c.points, now);
        axis(svg);
        EXPECT_NE(svg.find(c.says), std::string::npos);
        EXPECT_EQ(svg.find("B/s"), std::string::npos);  // no scale without a line
        EXPECT_TRUE(paths(svg).empty());
    }

    // Equal traffic each way: two lines on the same steps, the upper narrower.
    const std::vector<HistoryPoint> equal{{9'380, 0, 0}, {9'390, 1'500, 1'500}, {9'400, 3'000, 3'000}, {9'980, 3'000, 3'000},
                                          {9'990, 4'500, 4'500}};
    // The window now opens at 10'009 - 600 = 9'409, so the two intervals up to 9'400 lie outside
    // it. The next has no traffic, and the last makes the peak: (4'500 - 3'000) / 10 s = 150 B/s.
    std::string svg = chartSvg(equal, now + 9);  // 9 s into the running interval
    axis(svg);
    auto lines = paths(svg);
    ASSERT_EQ(lines.size(), 2u);
    // Identical paths cover each other, which is why the widths checked next differ: 6 under 2
    // leaves the lower line visible on both sides.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_NE(svg.find("stroke=\"#1f6feb\" stroke-width=\"6\""), std::string::npos);
    EXPECT_NE(svg.find("stroke=\"#d9822b\" stroke-width=\"2\""), std::string::npos);
    // 150 B/s at most: a scale up to 200 B/s, halfway 100 B/s.
    EXPECT_NE(svg.find(">200 B/s<"), std::string::npos);
    EXPECT_NE(svg.find(">100 B/s<"), std::string::npos);
    // The first interval began before the window and is cut at its edge (x
    // 70); the line ends where the last interval ended (9'990, 19 s before
    // now), not at now: the running interval is no dip. The gap from 9'400
    // to 9'980 is one interval, drawn at its average.
    const auto ends = stepEnds(lines[0]);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.front(), "70.0");
    // The plot is 720 - 70 - 14 = 636 wide for 600 s. The last interval ended 581 s into the
    // window, so x is 70 + 581 / 600 * 636 = 685.86, written as 685.9.
    const double xLast = 70 + (9'990 - (now + 9 - 600)) / 600 * (720 - 70 - 14);
    char want[16];
    std::snprintf(want, sizeof want, "%.1f", xLast);
    EXPECT_EQ(ends.back(), want);

    // Bigger figures take units.
    svg = chartSvg({{9'980, 0, 0}, {9'990, 26'000'000, 10}}, now);
    // 26'000'000 bytes in 10 s are 2.6 MB/s, so the scale goes up to 5 MB/s, and the label halfway
    // needs a fraction.
    EXPECT_NE(svg.find(">5 MB/s<"), std::string::npos);
    EXPECT_NE(svg.find(">2.5 MB/s<"), std::string::npos);
}

}  // namespace
}  // namespace zjo::metrics
