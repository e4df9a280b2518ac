// One HTTP/1.1 request read from a connection's bytes with llhttp (Node's
// parser), shaped as the relay's other readers: feed bytes, get "need more",
// a request, or the 4xx status a bad one earns. Requests are small here: the
// whole request, body included, must fit kMaxRequest bytes; which part of
// the request the parser is in when it does not names the status, and a
// declared body that cannot fit is refused as soon as the header ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zjo::metrics {

struct Request {
    std::string method;  // as sent: "GET", "HEAD", ...
    std::string target;  // the request target: "/metrics", "/?x=1"
};

class RequestReader {
public:
    static constexpr std::size_t kMaxRequest = 8192;

    enum class State : std::uint8_t { NeedMore, Done, Bad };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Bytes of the request as they arrive; after Done or Bad it changes nothing.
    State feed(std::span<const std::uint8_t> bytes);
    // The peer closed its side: a request not finished by then is bad.
    State finish();

    State state() const { return state_; }
    const Request& request() const { return request_; }
    // For Bad: 400, 413 (body too large), 414 (target too long) or 431 (header too large).
    int status() const { return status_; }
    std::size_t seen() const { return seen_; }

    struct Parser;  // llhttp's state, kept out of this header

private:
    State bad(int status);

    std::unique_ptr<Parser> parser_;
    Request request_;
    std::size_t seen_ = 0;
    State state_ = State::NeedMore;
    int status_ = 0;
};

}  // namespace zjo::metrics
