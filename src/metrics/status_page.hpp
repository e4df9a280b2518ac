// What the listener answers: /metrics in the Prometheus text format, the
// status page at /, /history for the chart's figures and /allocations for
// the allocations held now. Bytes in, bytes out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/allocations.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_request.hpp"

namespace zjo::metrics {

// What the answers are made from; read on the listener's thread.
struct Sources {
    Collect collect;
    GatherAllocations allocations;  // none: the page and /allocations list nothing
    SettingsInForce settings;
};

// The whole response to a request read completely.
std::string respond(const Request& request, const Sources& sources, const History& history, double nowUnixSeconds);
// The response to a request the reader refused.
std::string errorResponse(int status);
// The answer to /health: 200 "ok" when `unhealthy` is empty, else 503 with
// it as the body; GET and HEAD only.
std::string healthResponse(const Request& request, std::string_view unhealthy);

// The figure the chart follows, and its two directions' labels.
inline constexpr std::string_view kBytes = "zjo_relay_relayed_bytes_total";
inline constexpr std::string_view kToPeer = "direction=\"to_peer\"";
inline constexpr std::string_view kToClient = "direction=\"to_client\"";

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
