/*
 * Checks how a request becomes a full HTTP response, with no socket involved: respond takes a
 * method, a target and a Context, and returns the response as one string. The Context brings the
 * sources of the figures, the recorded history, a fixed time and, optionally, a health callback.
 * Small helpers cut the string into status line, head and body, and the tests compare these pieces
 * across routes and methods.
 */
#include "metrics/router.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "metrics/exposition.hpp"

namespace zjo::metrics {
namespace {

// The two directions differ, so swapped columns would show in the /history answer below.
std::vector<Family> figures() {
    return {{"zjo_relay_relayed_bytes_total", "Payload bytes relayed, by direction.", Kind::Counter,
             {{"direction=\"to_peer\"", 3000}, {"direction=\"to_client\"", 2500}}}};
}

std::string status(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// Keeps the blank line, so the result can be compared with a whole response to HEAD. Here and in
// body the blank line has to be present: without it npos + 4 wraps round to 3 and the text is cut
// at the wrong place.
std::string head(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(Router, Routes) {
    const Sources collect{figures, {}, {}};
    History history(10, 10);
    struct Case {
        const char* method;
        const char* target;
        std::string status;
        std::string type;  // start of the Content-Type
        bool body;
    };
    // A method other than GET or HEAD gets 405 even where the path is unknown, so the method is
    // judged before the path. Paths match exactly: /metrics/ and a target with scheme and host are
    // 404, while a query is left out of the comparison.
    const Case kCases[] = {
        {"GET", "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", true},
        {"GET", "/metrics?name[]=x", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", true},
        {"HEAD", "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4", false},
        {"GET", "/", "HTTP/1.1 200 OK", "text/html", true},
        {"GET", "/history", "HTTP/1.1 200 OK", "application/json", true},
        {"GET", "/allocations", "HTTP/1.1 200 OK", "application/json", true},
        {"HEAD", "/allocations", "HTTP/1.1 200 OK", "application/json", false},
        {"GET", "/metrics/", "HTTP/1.1 404 Not Found", "text/plain", true},
        {"GET", "http://x/metrics", "HTTP/1.1 404 Not Found", "text/plain", true},
        {"HEAD", "/nothing", "HTTP/1.1 404 Not Found", "text/plain", true},
        {"GET", "/health", "HTTP/1.1 404 Not Found", "text/plain", true},  // served only with a Health
        {"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed", "text/plain", true},
        {"DELETE", "/", "HTTP/1.1 405 Method Not Allowed", "text/plain", true},
        {"PUT", "/nothing", "HTTP/1.1 405 Method Not Allowed", "text/plain", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto out = respond(Request{c.method, c.target}, Context(collect, history, 1000));
        EXPECT_EQ(status(out), c.status);
        EXPECT_NE(out.find("\r\nContent-Type: " + c.type), std::string::npos);
        EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
        const std::string b = body(out);
        EXPECT_EQ(b.empty(), !c.body);
        if (c.body) {
            EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(b.size()) + "\r\n"), std::string::npos);
        }
    }
    // Nothing has been recorded, yet there is one point: the answer ends with the current figures
    // at the current time. There is still only one after the /history request in the loop, so
    // answering records nothing.
    EXPECT_EQ(body(respond(Request{"GET", "/history"}, Context(collect, history, 1000))),
              "{\"now\":1000,\"interval\":10,\"points\":[[1000,3000,2500]]}");
    // Without a source of allocations the list is empty, in its usual shape.
    EXPECT_EQ(body(respond(Request{"GET", "/allocations"}, Context(collect, history, 1000))),
              "{\"taken\":0,\"total\":0,\"shown\":0,\"busiest_by\":\"payload bytes both ways\",\"loops\":0,"
              "\"loops_answered\":0,\"allocations\":[]}");
    const auto page = respond(Request{"GET", "/"}, Context(collect, history, 0));
    EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
}

// Every route of the table: HEAD gets GET's head byte for byte and no body,
// the query is not part of the path, and any other method is refused.
TEST(Router, EveryRouteOfTheTable) {
    const Sources sources{figures, {}, {}};
    const History history(10, 10);
    // The empty string means healthy. Without this callback /health would answer 404 and fail the
    // loop below.
    const Health health = [] { return std::string(); };
    std::set<std::string> paths;
    for (const auto& route : routes()) {
        const std::string path(route.path);
        SCOPED_TRACE(path);
        EXPECT_TRUE(paths.insert(path).second) << "listed twice";
        const Context context(sources, history, 1000, &health);
        const auto get = respond(Request{"GET", path}, context);
        EXPECT_EQ(status(get), "HTTP/1.1 200 OK");
        EXPECT_NE(get.find("\r\nContent-Length: " + std::to_string(body(get).size()) + "\r\n"), std::string::npos);
        EXPECT_FALSE(body(get).empty());
        const auto headOnly = respond(Request{"HEAD", path}, context);
        // One context with a fixed time serves both requests, so the heads can match byte for
        // byte, down to the length of the body that HEAD leaves out.
        EXPECT_EQ(headOnly, head(get));
        EXPECT_EQ(status(respond(Request{"GET", path + "?x=1"}, context)), "HTTP/1.1 200 OK");
        const auto post = respond(Request{"POST", path}, context);
        EXPECT_EQ(status(post), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    }
    // The loop covers whatever the table lists; this line fails when a route is added or dropped
    // without a change here.
    EXPECT_EQ(paths, (std::set<std::string>{"/", "/metrics", "/history", "/allocations", "/health"}));
}

TEST(Router, Health) {
    struct Case {
        const char* method;
        const char* unhealthy;
        std::string status;
        std::string body;
    };
    // An empty second field stands for a healthy relay. HEAD keeps the 503, so a probe that reads
    // no body still learns the state from the status line.
    const Case kCases[] = {
        {"GET", "", "HTTP/1.1 200 OK", "ok\n"},
        {"HEAD", "", "HTTP/1.1 200 OK", ""},
        {"GET", "event loop 1 has not turned for 7 s", "HTTP/1.1 503 Service Unavailable",
         "event loop 1 has not turned for 7 s\n"},
        {"HEAD", "the relay is not listening", "HTTP/1.1 503 Service Unavailable", ""},
        {"POST", "", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
    };
    const Sources sources{figures, {}, {}};
    const History history(1, 10);
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.unhealthy);
        const auto out = healthResponse(Request{c.method, "/health"}, c.unhealthy);
        EXPECT_EQ(status(out), c.status);
        EXPECT_EQ(body(out), c.body);
        EXPECT_NE(out.find("\r\nContent-Type: text/plain"), std::string::npos);
        EXPECT_NE(out.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
        // The route gives the same answer.
        const Health health = [&] { return std::string(c.unhealthy); };
        // The whole response is compared, so the route may add nothing to what healthResponse
        // returns, and the query makes no difference.
        EXPECT_EQ(respond(Request{c.method, "/health?probe"}, Context(sources, history, 0, &health)), out);
    }
}

}  // namespace
}  // namespace zjo::metrics
