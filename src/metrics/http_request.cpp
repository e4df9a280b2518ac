#include "metrics/http_request.hpp"

#include <llhttp.h>

namespace zjo::metrics {

// llhttp's state and what its callbacks have seen: which part of the request
// it is in decides which limit a request that is too large broke.
struct RequestReader::Parser {
    llhttp_t http{};
    llhttp_settings_t settings{};
    RequestReader* owner = nullptr;
    bool targetDone = false;   // the request line's target is read whole
    bool headersDone = false;  // the header is read whole; it pauses there
    bool complete = false;
};

namespace {

RequestReader::Parser& self(llhttp_t* p) { return *static_cast<RequestReader::Parser*>(p->data); }

// The body this header declares cannot fit in `room` bytes. A chunked body
// declares no length and is held to the limit as it arrives.
bool declaresMoreThan(const llhttp_t& http, std::size_t room) {
    return (http.flags & F_CONTENT_LENGTH) != 0 && http.content_length > room;
}

}  // namespace

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {
    auto& p = *parser_;
    llhttp_settings_init(&p.settings);
    p.settings.on_url = [](llhttp_t* h, const char* at, std::size_t n) {
        // The whole request is bounded, so the target is too.
        self(h).owner->request_.target.append(at, n);
        return 0;
    };
    p.settings.on_url_complete = [](llhttp_t* h) {
        self(h).targetDone = true;
        return 0;
    };
    p.settings.on_method = [](llhttp_t* h, const char* at, std::size_t n) {
        self(h).owner->request_.method.append(at, n);
        return 0;
    };
    // A pause at the end of the header lets feed() see where the header ends
    // and refuse a declared body that cannot fit before reading any of it.
    p.settings.on_headers_complete = [](llhttp_t* h) {
        self(h).headersDone = true;
        return static_cast<int>(HPE_PAUSED);
    };
    // One request per connection: the parser stops after the first.
    p.settings.on_message_complete = [](llhttp_t* h) {
        self(h).complete = true;
        return static_cast<int>(HPE_PAUSED);
    };
    llhttp_init(&p.http, HTTP_REQUEST, &p.settings);
    p.http.data = parser_.get();
    p.owner = this;
}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::bad(int status) {
    state_ = State::Bad;
    status_ = status;
    return state_;
}

RequestReader::State RequestReader::feed(std::span<const std::uint8_t> bytes) {
    if (state_ != State::NeedMore) return state_;
    auto& p = *parser_;
    // Only what fits the limit is parsed; a request that needs more is refused.
    const std::size_t room = kMaxRequest - seen_;
    const std::size_t take = bytes.size() < room ? bytes.size() : room;
    const char* const from = reinterpret_cast<const char*>(bytes.data());
    const char* const end = from + take;
    const bool headerBefore = p.headersDone;
    auto err = llhttp_execute(&p.http, from, take);
    if (err == HPE_PAUSED && p.headersDone && !headerBefore && !p.complete) {
        const char* const bodyAt = llhttp_get_error_pos(&p.http);
        if (declaresMoreThan(p.http, room - static_cast<std::size_t>(bodyAt - from))) {
            seen_ += take;
            return bad(413);
        }
        llhttp_resume(&p.http);
        err = llhttp_execute(&p.http, bodyAt, static_cast<std::size_t>(end - bodyAt));
    }
    seen_ += take;
    if (p.complete) {
        state_ = State::Done;
        return state_;
    }
    if (err != HPE_OK) return bad(400);
    if (take < bytes.size() || seen_ == kMaxRequest) {
        // Too large: the part it was in when the limit came names the status.
        if (!p.targetDone) return bad(414);
        return bad(p.headersDone ? 413 : 431);
    }
    return state_;
}

RequestReader::State RequestReader::finish() {
    if (state_ != State::NeedMore) return state_;
    if (seen_ == 0) return bad(400);
    // Whatever llhttp says of the end, a request it did not complete is bad.
    llhttp_finish(&parser_->http);
    if (parser_->complete) {
        state_ = State::Done;
        return state_;
    }
    return bad(400);
}

}  // namespace zjo::metrics
