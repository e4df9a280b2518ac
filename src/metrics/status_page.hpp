// The status page at /: the relay's figures, its allocations and settings,
// and a chart of the last ten minutes, rendered here into the fixed HTML,
// CSS and script kept in status_page.html.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/allocations.hpp"
#include "metrics/exposition.hpp"
#include "metrics/names.hpp"

namespace zjo::metrics {

// The time the chart spans, back from now.
inline constexpr double kChartSeconds = 600;

// What the status page shows at one moment.
struct PageInput {
    std::vector<Family> figures;
    AllocationList allocations;
    SettingsInForce settings;
    std::vector<HistoryPoint> history;
    int historyInterval = 10;  // seconds between the history's points
    double now = 0;            // Unix seconds
};

// The self-contained page (no external assets, so it works offline), with
// every figure in it; its script only fetches it again every five seconds.
std::string statusPage(const PageInput& in);

// The chart: payload bytes per second each way over the kChartSeconds
// before `now`, one step per interval between two points.
std::string chartSvg(const std::vector<HistoryPoint>& points, double now);

}  // namespace zjo::metrics
