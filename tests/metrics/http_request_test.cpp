#include "metrics/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zjo::metrics {
namespace {

// The span borrows the string's storage. A temporary passed here lives until the end of the full
// expression, so the span is good for the feed call it is written in and must not be kept.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RequestReader, ReadsARequestSplitAtEveryOffset) {
    const std::string req = "GET /metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9641\r\nAccept: */*\r\n\r\n";
    // Both ends count: at cut 0 the first feed is empty and needs more, and at req.size() the
    // second is empty and must still report Done.
    for (std::size_t cut = 0; cut <= req.size(); ++cut) {
        SCOPED_TRACE(cut);
        RequestReader r;
        const auto first = r.feed(bytes(req.substr(0, cut)));
        if (cut < req.size()) {
            EXPECT_EQ(first, RequestReader::State::NeedMore);
        }
        EXPECT_EQ(r.feed(bytes(req.substr(cut))), RequestReader::State::Done);
        EXPECT_EQ(r.request().method, "GET");
        EXPECT_EQ(r.request().target, "/metrics?x=1");
    }
}

constexpr std::size_t kMaxRequest = RequestReader::kMaxRequest;

// A POST whose header and declared body come to `total` bytes, with the body or without it.
std::string withBody(std::size_t total, bool sent) {
    const std::string start = "POST / HTTP/1.1\r\nContent-Length: ";
    const std::size_t header = start.size() + 4 + 4;  // four digits, then CRLF CRLF
    const std::string length = std::to_string(total - header);
    return start + length + "\r\n\r\n" + (sent ? std::string(total - header, 'b') : "");
}

TEST(RequestReader, BadRequestsGetTheirStatus) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closed;  // the peer ends its side after these bytes
        int status;
    };
    const Case kCases[] = {
        {"not HTTP", "hello\r\n\r\n", false, 400},
        {"bad version", "GET / HTTP/9.x\r\n\r\n", false, 400},
        {"header line without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, 400},
        {"bad Content-Length", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, 400},
        {"truncated, then closed", "GET / HTTP/1.1\r\nHost: x\r\n", true, 400},
        {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), false, 400},
        {"target too long", "GET /" + std::string(9000, 'a'), false, 414},
        {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), false, 431},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(9000, 'b'), false, 413},
        // A declared body that cannot fit is refused at the end of the header, before any of it comes.
        {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", false, 413},
        {"declared body one byte over", withBody(kMaxRequest + 1, false), false, 413},
        {"chunked body too large", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2400\r\n" +
                                       std::string(9000, 'b'), false, 413},
        {"target up to the limit", "GET /" + std::string(kMaxRequest - 5, 'a'), false, 414},
        {"target read whole, then the limit", "GET /" + std::string(kMaxRequest - 6, 'a') + " ", false, 431},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RequestReader r;
        auto state = r.feed(bytes(c.bytes));
        if (c.closed) {
            EXPECT_EQ(state, RequestReader::State::NeedMore);
            state = r.finish();
        }
        EXPECT_EQ(state, RequestReader::State::Bad);
        EXPECT_EQ(r.status(), c.status);
        // Nothing more is read once it is decided.
        EXPECT_EQ(r.feed(bytes("GET / HTTP/1.1\r\n\r\n")), RequestReader::State::Bad);
    }
}

TEST(RequestReader, OnlyTheFirstRequestCounts) {
    RequestReader r;
    EXPECT_EQ(r.feed(bytes("HEAD / HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n")), RequestReader::State::Done);
    EXPECT_EQ(r.request().method, "HEAD");
    EXPECT_EQ(r.request().target, "/");
    RequestReader post;
    EXPECT_EQ(post.feed(bytes("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")), RequestReader::State::Done);
    EXPECT_EQ(post.request().method, "POST");
    // The limit holds the whole request: header and body that come to it exactly are read.
    RequestReader full;
    EXPECT_EQ(full.feed(bytes(withBody(kMaxRequest, true))), RequestReader::State::Done);
    EXPECT_EQ(full.seen(), kMaxRequest);
}

}  // namespace
}  // namespace zjo::metrics
