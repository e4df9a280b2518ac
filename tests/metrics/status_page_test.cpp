#include "metrics/status_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zjo::metrics {
namespace {

std::vector<Family> figures() {
    return {
        {"zjo_relay_relayed_bytes_total", "Payload bytes relayed, by direction.", Kind::Counter,
         {{"direction=\"to_peer\"", 3000}, {"direction=\"to_client\"", 2500}}},
        {"zjo_relay_build_info", "The build.", Kind::Gauge, {{"version=\"" + labelValue("1.0 \"x\"\\") + "\"", 1}}},
        {"zjo_relay_loop_cpu_seconds_total", "CPU.", Kind::Counter, {{"loop=\"0\"", 0.25}}},
        {"zjo_relay_tcp_connections", "Open.", Kind::Gauge, {{"", 2}}},
    };
}

std::string status(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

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
    History h(2, 10);
    h.record(100.5, 1, 2);
    h.record(110, 3, 4);
    h.record(120, 5, 6);
    EXPECT_EQ(h.json(125.9, 7, 8), "{\"now\":125,\"interval\":10,\"points\":[[110,3,4],[120,5,6],[125,7,8]]}");
}

TEST(StatusPage, Routes) {
    const Collect collect = figures;
    History history(10, 10);
    struct Case {
        const char* method;
        const char* target;
        std::string status;
        std::string type;  // start of the Content-Type
        bool body;
    };
    const Case kCases[] = {
        {"GET", "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", true},
        {"GET", "/metrics?name[]=x", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", true},
        {"HEAD", "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", false},
        {"GET", "/", "HTTP/1.1 200 OK", "text/html", true},
        {"GET", "/history", "HTTP/1.1 200 OK", "application/json", true},
        {"GET", "/metrics/", "HTTP/1.1 404 Not Found", "text/plain", true},
        {"GET", "http://x/metrics", "HTTP/1.1 404 Not Found", "text/plain", true},
        {"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed", "text/plain", true},
        {"DELETE", "/", "HTTP/1.1 405 Method Not Allowed", "text/plain", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto out = respond(Request{c.method, c.target}, collect, history, 1000);
        EXPECT_EQ(status(out), c.status);
        EXPECT_NE(out.find("\r\nContent-Type: " + c.type), std::string::npos);
        EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
        const std::string b = body(out);
        EXPECT_EQ(b.empty(), !c.body);
        if (c.body) {
            EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(b.size()) + "\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(body(respond(Request{"GET", "/history"}, collect, history, 1000)),
              "{\"now\":1000,\"interval\":10,\"points\":[[1000,3000,2500]]}");
}

TEST(StatusPage, Health) {
    struct Case {
        const char* method;
        const char* unhealthy;
        std::string status;
        std::string body;
    };
    const Case kCases[] = {
        {"GET", "", "HTTP/1.1 200 OK", "ok\n"},
        {"HEAD", "", "HTTP/1.1 200 OK", ""},
        {"GET", "event loop 1 has not turned for 7 s", "HTTP/1.1 503 Service Unavailable",
         "event loop 1 has not turned for 7 s\n"},
        {"HEAD", "the relay is not listening", "HTTP/1.1 503 Service Unavailable", ""},
        {"POST", "", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.unhealthy);
        const auto out = healthResponse(Request{c.method, "/health"}, c.unhealthy);
        EXPECT_EQ(status(out), c.status);
        EXPECT_EQ(body(out), c.body);
        EXPECT_NE(out.find("\r\nContent-Type: text/plain"), std::string::npos);
        EXPECT_NE(out.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    }
}

TEST(StatusPage, SelfContained) {
    const std::string& page = statusPage();
    // Nothing is fetched from elsewhere: no scheme or protocol-relative URL, no external script or sheet.
    for (const char* outside : {"http://", "https://", "//cdn", "src=\"", "<link", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    for (const char* id : {"id=\"uptime\"", "id=\"version\"", "id=\"alloc-now\"", "id=\"ports-free\"",
                           "id=\"chart\"", "id=\"refusals\"", "fetch(\"/metrics\"", "setInterval("})
        EXPECT_NE(page.find(id), std::string::npos) << id;
    const auto out = respond(Request{"GET", "/"}, figures, History(1, 10), 0);
    EXPECT_NE(out.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
}

}  // namespace
}  // namespace zjo::metrics
