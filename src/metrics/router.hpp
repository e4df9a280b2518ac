// What the listener answers, as a table of routes: a request's path picks
// the route, GET and HEAD are the only methods, and every answer is a whole
// HTTP response that closes the connection. Bytes in, bytes out.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What /health reports: "" while all is well, else why not (one line).
using Health = std::function<std::string()>;

// Everything a route may answer from, at one moment.
struct Context {
    Context(const Sources& s, const History& h, double nowUnixSeconds, const Health* healthOrNull = nullptr)
        : sources(s), history(h), now(nowUnixSeconds), health(healthOrNull) {}
    const Sources& sources;
    const History& history;
    double now;            // Unix seconds
    const Health* health;  // none, or an empty one: /health is not served
};

// A route's answer before it is framed: HEAD gets the same head, no body.
struct Reply {
    int status = 200;
    std::string_view type;
    std::string body;
    std::string_view headers = {};  // further header lines, each ending in CRLF
};

struct Route {
    std::string_view path;  // matched whole, before any '?'
    // Nothing: the route is not served here, and the path is not found.
    std::optional<Reply> (*answer)(const Context&);
};

// Every route, in the listener's order.
std::span<const Route> routes();

// The whole response to a request read completely.
std::string respond(const Request& request, const Context& context);
// The response to a request the reader refused.
std::string errorResponse(int status);
// The answer to /health: 200 "ok" when `unhealthy` is empty, else 503 with
// it as the body; GET and HEAD only.
std::string healthResponse(const Request& request, std::string_view unhealthy);

}  // namespace zjo::metrics
