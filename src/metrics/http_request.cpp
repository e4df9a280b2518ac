/*
 * Reads one HTTP request by feeding bytes to llhttp, whose callbacks fill in the method and target
 * and note how far the message has come. feed and finish turn those notes and llhttp's result into
 * a state. Once that is Done or Bad it stays so.
 */
#include "metrics/http_request.hpp"

#include <llhttp.h>

namespace zjo::metrics {

// Lives on the heap because llhttp keeps pointers to the settings and to this struct.
struct RequestReader::Parser {
    llhttp_t http{};
    llhttp_settings_t settings{};
    RequestReader* owner = nullptr;
    bool complete = false;
};

namespace {

RequestReader::Parser& self(llhttp_t* p) { return *static_cast<RequestReader::Parser*>(p->data); }

}  // namespace

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {
    auto& p = *parser_;
    llhttp_settings_init(&p.settings);
    // A target split across two feeds arrives in pieces, hence append.
    p.settings.on_url = [](llhttp_t* h, const char* at, std::size_t n) {
        auto& r = self(h).owner->request_;
        // The whole request is bounded, so the target is too.
        r.target.append(at, n);
        return 0;
    };
    p.settings.on_method = [](llhttp_t* h, const char* at, std::size_t n) {
        self(h).owner->request_.method.append(at, n);
        return 0;
    };
    p.settings.on_headers_complete = [](llhttp_t* h) {
        self(h).owner->headersDone_ = true;
        return 0;
    };
    // One request per connection: the parser stops after the first.
    p.settings.on_message_complete = [](llhttp_t* h) {
        self(h).complete = true;
        return static_cast<int>(HPE_PAUSED);
    };
    llhttp_init(&p.http, HTTP_REQUEST, &p.settings);
    // Set after llhttp_init, which clears the parser struct.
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
    // Only what fits the limit is parsed; a request that needs more is refused.
    const std::size_t room = kMaxRequest - seen_;
    // With 8000 bytes seen and 500 arriving, 192 are parsed.
    const std::size_t take = bytes.size() < room ? bytes.size() : room;
    seen_ += take;
    const auto err = llhttp_execute(&parser_->http, reinterpret_cast<const char*>(bytes.data()), take);
    // Checked before err, because the pause after a complete message also comes back as an error
    // code.
    if (parser_->complete) {
        state_ = State::Done;
        return state_;
    }
    if (err != HPE_OK) return bad(400);
    if (take < bytes.size() || seen_ == kMaxRequest) {
        // "GET " and 8188 bytes of target give 8188 + 3 + 2 >= 8192, so 414; a 4000-byte target
        // leaves the headers to blame, so 431.
        if (!headersDone_) return bad(request_.target.size() + request_.method.size() + 2 >= seen_ ? 414 : 431);
        return bad(413);
    }
    return state_;
}

RequestReader::State RequestReader::finish() {
    if (state_ != State::NeedMore) return state_;
    if (seen_ == 0) return bad(400);
    const auto err = llhttp_finish(&parser_->http);
    if (parser_->complete) {
        state_ = State::Done;
        return state_;
    }
    (void)err;
    return bad(400);
}

}  // namespace zjo::metrics
