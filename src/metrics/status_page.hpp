// What the listener answers: /metrics in the Prometheus text format, the
// status page at /, and /history for its chart. Bytes in, bytes out.
#pragma once

#include <string>
#include <string_view>

#include "metrics/exposition.hpp"
#include "metrics/http_request.hpp"

namespace zjo::metrics {

// The whole response to a request read completely.
std::string respond(const Request& request, const Collect& collect, const History& history, double nowUnixSeconds);
// The response to a request the reader refused.
std::string errorResponse(int status);
// The answer to /health: 200 "ok" when `unhealthy` is empty, else 503 with
// it as the body; GET and HEAD only.
std::string healthResponse(const Request& request, std::string_view unhealthy);

// The figure the chart follows, and its two directions' labels.
inline constexpr std::string_view kBytes = "zjo_relay_relayed_bytes_total";
inline constexpr std::string_view kToPeer = "direction=\"to_peer\"";
inline constexpr std::string_view kToClient = "direction=\"to_client\"";

// The self-contained page: no external assets, so it works offline.
const std::string& statusPage();

}  // namespace zjo::metrics
