// The metrics listener's request handling on arbitrary bytes: the first byte
// seeds the chunk sizes, the rest is what a connection sends, fed in those
// chunks and all at once. Both ways must decide alike, every decision must
// be an answer with a 2xx or 4xx status, and nothing past the limit is read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "metrics/http_request.hpp"
#include "metrics/router.hpp"

namespace {

using namespace zjo::metrics;

std::vector<Family> figures() {
    return {{"zjo_relay_relayed_bytes_total", "Bytes.", Kind::Counter, {{"direction=\"to_peer\"", 1}}}};
}

// The answer as the listener would send it, or "" when it waits for more.
std::string answer(RequestReader& r, bool closed) {
    const auto state = closed ? r.finish() : r.state();
    if (state == RequestReader::State::NeedMore) return {};
    static const History history(4, 10);
    static const Sources sources{figures, {}, {}};
    if (state == RequestReader::State::Bad) return errorResponse(r.status());
    return respond(r.request(), Context(sources, history, 0));
}

void checkAnswer(const std::string& a) {
    ZJO_FUZZ_CHECK(a.rfind("HTTP/1.1 ", 0) == 0 && a.size() > 12);
    ZJO_FUZZ_CHECK(a[9] == '2' || a[9] == '4');
    ZJO_FUZZ_CHECK(a.find("\r\n\r\n") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    RequestReader whole;
    whole.feed(stream);
    RequestReader pieces;
    for (std::size_t at = 0; at < stream.size() && pieces.state() == RequestReader::State::NeedMore; at += chunk)
        pieces.feed(stream.subspan(at, std::min(chunk, stream.size() - at)));
    ZJO_FUZZ_CHECK(whole.state() == pieces.state());
    ZJO_FUZZ_CHECK(whole.seen() <= RequestReader::kMaxRequest);
    if (whole.state() == RequestReader::State::Bad) ZJO_FUZZ_CHECK(whole.status() == pieces.status());
    if (whole.state() == RequestReader::State::Done) {
        ZJO_FUZZ_CHECK(whole.request().method == pieces.request().method);
        ZJO_FUZZ_CHECK(whole.request().target == pieces.request().target);
    }
    const auto a = answer(whole, true);
    checkAnswer(a);
    return 0;
}
