// The message decoder on arbitrary bytes: parse, walk every attribute, decode
// what the relay decodes, check integrity with a fixed key, and build a
// response echoing the attributes, which must parse and verify in turn.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/endian.hpp"
#include "common/quote.hpp"
#include "fuzz_check.hpp"
#include "turn/codec/channel_data.hpp"
#include "turn/codec/message.hpp"

namespace {

using namespace zjo::turn;
using zjo::load16;

constexpr std::array<std::uint8_t, 16> kKey{0x4a, 0x8f, 0x01, 0x77, 0x3c, 0xd2, 0x95, 0x10,
                                            0xee, 0x61, 0x2b, 0xb8, 0x04, 0x5d, 0xf3, 0x9a};

// Room the echo may use: the input's attributes fit 65535 bytes, and the echo
// adds MESSAGE-INTEGRITY and FINGERPRINT, which the builder's 16-bit length must still hold.
constexpr std::size_t kEchoBudget = 0xFFFF - 24 - 8;

std::string_view textOf(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void walk(const MessageView& m, MessageBuilder& echo) {
    const auto msg = m.bytes();
    std::size_t next = kHeaderSize, echoed = 0;
    m.forEach([&](const AttributeView& a) {
        // Attributes come one after the other, each inside the message.
        ZJO_FUZZ_CHECK(a.offset == next);
        ZJO_FUZZ_CHECK(a.offset + 4 + a.value.size() <= msg.size());
        ZJO_FUZZ_CHECK(a.value.data() == msg.data() + a.offset + 4);
        ZJO_FUZZ_CHECK(load16(msg, a.offset) == a.type && load16(msg, a.offset + 2) == a.value.size());
        next = a.offset + 4 + zjo::pad4(a.value.size());

        const std::size_t room = 4 + zjo::pad4(a.value.size());
        const bool fits = echoed + room <= kEchoBudget;
        switch (static_cast<Attr>(a.type)) {
            case Attr::XorMappedAddress:
            case Attr::XorPeerAddress:
            case Attr::XorRelayedAddress: {
                const auto addr = decodeXorAddress(a.value, m.transactionId());
                if (!addr) {
                    (void)describe(addr.error());
                    break;
                }
                ZJO_FUZZ_CHECK(xorAddressSize(*addr) == a.value.size());
                // Encoding gives the same bytes, the reserved first byte aside.
                std::array<std::uint8_t, 20> out{};
                ZJO_FUZZ_CHECK(encodeXorAddress(out, *addr, m.transactionId()) == a.value.size());
                ZJO_FUZZ_CHECK(std::equal(out.begin() + 1, out.begin() + static_cast<std::ptrdiff_t>(a.value.size()),
                                          a.value.begin() + 1));
                (void)addr->toString();
                if (fits) echo.addXorAddress(static_cast<Attr>(a.type), *addr), echoed += room;
                return true;
            }
            case Attr::ErrorCode:
                if (const auto code = decodeErrorCode(a.value)) {
                    ZJO_FUZZ_CHECK(*code >= 0 && *code <= 7 * 100 + 255);
                    if (fits) echo.addErrorCode(*code), echoed += 8;
                    return true;
                }
                break;
            case Attr::Lifetime:
            case Attr::ChannelNumber:
            case Attr::RequestedTransport:
                if (const auto v = decodeUint32(a.value)) {
                    ZJO_FUZZ_CHECK(a.value.size() == 4);
                    if (static_cast<Attr>(a.type) == Attr::ChannelNumber) (void)isChannelNumber(*v >> 16);
                    if (fits) echo.addUint32(static_cast<Attr>(a.type), *v), echoed += 8;
                    return true;
                }
                break;
            case Attr::Username:
            case Attr::Realm:
            case Attr::Nonce:
            case Attr::Software: {
                const std::string q = zjo::quote(textOf(a.value));
                ZJO_FUZZ_CHECK(q.size() >= 2 + a.value.size() && q.front() == '"' && q.back() == '"');
                break;
            }
            default:
                break;
        }
        if (fits) echo.add(a.type, a.value), echoed += room;
        return true;
    });
    ZJO_FUZZ_CHECK(next == msg.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto m = MessageView::parse(in);
    if (!m) {
        ZJO_FUZZ_CHECK(!describe(m.error()).empty());
        return 0;
    }
    const auto msg = m->bytes();
    ZJO_FUZZ_CHECK(msg.data() == data);
    ZJO_FUZZ_CHECK(msg.size() == kHeaderSize + load16(in, 2) && msg.size() <= size && msg.size() % 4 == 0);
    ZJO_FUZZ_CHECK(messageType(m->method(), m->cls()) == load16(in, 0));
    (void)methodName(m->method());
    (void)className(m->cls());

    for (const Attr a : {Attr::Username, Attr::MessageIntegrity, Attr::Fingerprint, Attr::Data, Attr::Nonce}) {
        if (const auto found = m->find(a)) ZJO_FUZZ_CHECK(found->type == static_cast<std::uint16_t>(a));
    }
    (void)checkMessageIntegrity(*m, kKey);
    (void)checkMessageIntegrity(*m, {});
    if (const auto fp = m->find(Attr::Fingerprint)) (void)fingerprintOf(msg.first(fp->offset));

    const Class answer = m->cls() == Class::Request ? Class::SuccessResponse : m->cls();
    MessageBuilder echo(m->method(), answer, m->transactionId());
    walk(*m, echo);
    echo.addMessageIntegrity(kKey).addFingerprint();

    // What the builder wrote reads back, verifies, and keeps the fingerprint last.
    const auto back = MessageView::parse(echo.bytes());
    ZJO_FUZZ_CHECK(back.has_value());
    ZJO_FUZZ_CHECK(back->bytes().size() == echo.bytes().size());
    ZJO_FUZZ_CHECK(back->method() == m->method() && back->cls() == answer);
    ZJO_FUZZ_CHECK(std::equal(back->transactionId().begin(), back->transactionId().end(), m->transactionId().begin()));
    // The echo's first MESSAGE-INTEGRITY may be one copied from the input; the
    // builder's own integrity is then not the one that counts.
    if (!m->find(Attr::MessageIntegrity)) ZJO_FUZZ_CHECK(checkMessageIntegrity(*back, kKey));
    const auto fp = back->find(Attr::Fingerprint);
    ZJO_FUZZ_CHECK(fp.has_value());
    if (!m->find(Attr::Fingerprint)) {
        ZJO_FUZZ_CHECK(fp->offset + 8 == back->bytes().size());
        ZJO_FUZZ_CHECK(decodeUint32(fp->value) == fingerprintOf(back->bytes().first(fp->offset)));
    }
    return 0;
}
