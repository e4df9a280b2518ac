/*
 * Turns a parsed request into the full text of an HTTP response, keeping no state between calls.
 * The method is checked first, then the path picks a route, the route builds a Reply from the
 * Context, and the Reply is framed with its status line and headers. A route may decline by
 * returning nothing, which ends in the same 404 as an unknown path. The sources are asked anew for
 * each request that needs them.
 */
#include "metrics/router.hpp"

#include "metrics/status_page.hpp"

namespace zjo::metrics {
namespace {

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Every answer closes the connection: one request each keeps the listener's
// limits simple.
std::string frame(const Reply& reply, bool withBody = true) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    out += "Content-Type: " + std::string(reply.type) + "\r\n";
    // The length is that of the body even when the body is left out, since HEAD must announce what
    // GET would send.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    out += reply.headers;
    out += "\r\n";
    if (withBody) out += reply.body;
    return out;
}

// Reply holds its type and headers as views, so they must point at text that outlives the reply;
// constants and literals do.
constexpr std::string_view kText = "text/plain; charset=utf-8";

// GET and HEAD only: anything else is refused whatever its path, with its body.
std::optional<std::string> refusedMethod(const Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return std::nullopt;
    return frame(Reply{405, kText, "Method Not Allowed\n", "Allow: GET, HEAD\r\n"});
}

Reply health(std::string_view unhealthy) {
    if (unhealthy.empty()) return Reply{200, kText, "ok\n"};
    return Reply{503, kText, std::string(unhealthy) + "\n"};
}

// Without a gatherer the list is default-made, so callers need no check of their own.
AllocationList allocationsOf(const Sources& s) { return s.allocations ? s.allocations() : AllocationList{}; }

std::optional<Reply> metricsRoute(const Context& c) {
    return Reply{200, "text/plain; version=0.0.4; charset=utf-8", render(c.sources.collect())};
}

// Both directions are read from one collection, so the newest values belong to the same moment.
std::optional<Reply> historyRoute(const Context& c) {
    const auto figures = c.sources.collect();
    return Reply{200, "application/json",
                 c.history.json(c.now, valueOf(figures, kBytes, kToPeer), valueOf(figures, kBytes, kToClient))};
}

std::optional<Reply> allocationsRoute(const Context& c) {
    return Reply{200, "application/json", allocationsJson(allocationsOf(c.sources))};
}

// The policy blocks every kind of load by default, then lets in the page's inline script and
// styles, fetches from its own origin and data: images. An asset from another host would need a
// change here.
std::optional<Reply> pageRoute(const Context& c) {
    const auto& s = c.sources;
    return Reply{200, "text/html; charset=utf-8",
                 statusPage(PageInput{s.collect(), allocationsOf(s), s.settings, c.history.points(),
                                      c.history.interval(), c.now}),
                 "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                 "style-src 'unsafe-inline'; connect-src 'self'; img-src data:\r\n"};
}

std::optional<Reply> healthRoute(const Context& c) {
    // Both checks are needed: the pointer may be null, and calling an empty std::function throws.
    if (!c.health || !*c.health) return std::nullopt;
    return health((*c.health)());
}

// Paths are compared whole, so "/" does not swallow the others and the order decides nothing while
// paths are unique.
constexpr Route kRoutes[] = {
    {"/health", healthRoute},           {"/metrics", metricsRoute}, {"/history", historyRoute},
    {"/allocations", allocationsRoute}, {"/", pageRoute},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

std::string errorResponse(int status) { return frame(Reply{status, kText, std::string(reason(status)) + "\n"}); }

std::string healthResponse(const Request& request, std::string_view unhealthy) {
    if (auto refused = refusedMethod(request)) return *refused;
    return frame(health(unhealthy), request.method != "HEAD");
}

std::string respond(const Request& request, const Context& context) {
    if (auto refused = refusedMethod(request)) return *refused;
    const std::string_view target = request.target;
    // "/metrics?x=1" gives "/metrics"; with no '?', find returns npos and substr keeps the whole
    // target.
    const std::string_view path = target.substr(0, target.find('?'));
    for (const auto& route : kRoutes) {
        if (route.path != path) continue;
        if (auto reply = route.answer(context)) return frame(*reply, request.method != "HEAD");
        break;
    }
    return errorResponse(404);
}

}  // namespace zjo::metrics
