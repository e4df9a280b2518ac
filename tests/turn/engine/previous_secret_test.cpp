// The previous secret beside the current one: a request is verified with the
// current secret's key first and the previous one's only when that fails; the
// key that verified each request signs that request's answer; requests the
// previous secret verified are counted.
#include "turn/engine/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/fakes.hpp"
#include "support/turn_client.hpp"

namespace zjo::turn {
namespace {

using test::Bytes;
using test::Request;

constexpr std::string_view kCurrent = "the new secret", kPrevious = "the old secret", kOther = "never configured";
constexpr std::string_view kRealm = "zjorvane", kUser = "1900000000:pc-7";
const FiveTuple kTuple{test::addr("198.51.100.20", 4000), test::addr("0.0.0.0", 3478)};
const TransportAddress kPeer = test::addr("203.0.113.50", 7000), kRefusedPeer = test::addr("10.9.9.9", 7000);

class PreviousSecret : public ::testing::Test {
protected:
    PreviousSecret() : engine_(settings(), chooser_, random_) {}

    EngineSettings settings() {
        EngineSettings s;
        s.auth.realm = std::string(kRealm);
        s.auth.nonceKey.fill(0x33);
        const auto keyOf = [this](std::string_view secret, std::vector<std::string>* asked) {
            return [secret, asked](std::string_view user, std::string_view realm, const TransportAddress&,
                                   std::int64_t) -> std::optional<Key> {
                asked->emplace_back(user);
                return test::credentials(secret, user, realm).key;
            };
        };
        s.auth.check = keyOf(kCurrent, &askedCurrent_);
        s.auth.previous = keyOf(kPrevious, &askedPrevious_);
        s.permit = [](const TransportAddress&, const IpAddress& peer) {
            return !(peer.canonical() == kRefusedPeer.ip);
        };
        s.diagnostics = diag_.channel();
        return s;
    }

    // The nonce of the challenge to a request without credentials.
    std::string challengeNonce() {
        engine_.onClient(link_, kTuple, Request(Method::Allocate, 900).bytes(), now_);
        const auto out = link_.take();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return "";
        return test::text(test::Message(out[0]), Attr::Nonce);
    }
    // The one answer to the request signed with `secret`'s credentials.
    test::Message ask(const Request& r, std::string_view secret) {
        if (nonce_.empty()) nonce_ = challengeNonce();
        engine_.onClient(link_, kTuple, r.sign(test::credentials(secret, kUser, kRealm), nonce_), now_);
        chooser_.relays().flush();
        link_.record().flush();
        auto out = link_.take();
        EXPECT_EQ(out.size(), 1u);
        return test::Message(out.empty() ? Request(Method::Binding, 0).bytes() : out[0]);
    }
    static Key key(std::string_view secret) { return test::credentials(secret, kUser, kRealm).key; }
    std::uint64_t countedPrevious() const { return engine_.stats().previousSecret.value(); }

    test::DiagCapture diag_;
    test::FakeChooser chooser_;
    test::FakeRandom random_;
    Engine engine_;
    test::FakeLink link_;
    Now now_{1'800'000'000'000, 1'000'000};
    std::string nonce_;
    std::vector<std::string> askedCurrent_, askedPrevious_;
};

// One allocation's requests, each signed with either secret: each answer is
// signed with the key of its own request (a Refresh with the new secret of an
// allocation made with the old one is signed with the new key), never the
// other's.
TEST_F(PreviousSecret, EachAnswerIsSignedWithTheKeyThatVerifiedItsRequest) {
    struct Step {
        const char* name;
        Request request;
        std::string_view secret;
        Method method;
        Class cls;
        std::uint64_t counted;  // requests verified with the previous secret so far
    };
    Request allocate(Method::Allocate, 1);
    allocate.transport();
    Request refreshNew(Method::Refresh, 2), refreshOld(Method::Refresh, 3);
    refreshNew.lifetime(600);
    refreshOld.lifetime(600);
    Request permitNew(Method::CreatePermission, 4), permitOld(Method::CreatePermission, 5),
        refusedOld(Method::CreatePermission, 6);
    permitNew.peer(kPeer);
    permitOld.peer(kPeer);
    refusedOld.peer(kRefusedPeer);
    Request bindOld(Method::ChannelBind, 7);
    bindOld.channel(0x4000).peer(kPeer);
    const Step kSteps[] = {
        {"allocate, old secret", allocate, kPrevious, Method::Allocate, Class::SuccessResponse, 1},
        {"refresh, new secret", refreshNew, kCurrent, Method::Refresh, Class::SuccessResponse, 1},
        {"refresh, old secret", refreshOld, kPrevious, Method::Refresh, Class::SuccessResponse, 2},
        {"permission, new secret", permitNew, kCurrent, Method::CreatePermission, Class::SuccessResponse, 2},
        {"permission, old secret", permitOld, kPrevious, Method::CreatePermission, Class::SuccessResponse, 3},
        {"refused peer (403), old secret", refusedOld, kPrevious, Method::CreatePermission, Class::ErrorResponse, 4},
        {"channel, old secret", bindOld, kPrevious, Method::ChannelBind, Class::SuccessResponse, 5},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        const auto answer = ask(s.request, s.secret);
        EXPECT_TRUE(answer.is(s.method, s.cls)) << test::errorCode(answer).value_or(0);
        if (s.cls == Class::ErrorResponse) {
            EXPECT_EQ(test::errorCode(answer), 403);
        }
        const std::string_view other = s.secret == kCurrent ? kPrevious : kCurrent;
        EXPECT_TRUE(checkMessageIntegrity(answer, key(s.secret)));
        EXPECT_FALSE(checkMessageIntegrity(answer, key(other)));
        EXPECT_EQ(countedPrevious(), s.counted);
    }
    EXPECT_NE(engine_.find(kTuple), nullptr);
}

// The current secret is asked first and alone when it verifies; a request
// neither secret verifies is refused as a wrong integrity is, and counts as
// nothing verified by the previous one.
TEST_F(PreviousSecret, CurrentFirstPreviousOnlyWhenItFailsNeitherRefused) {
    Request allocate(Method::Allocate, 1);
    allocate.transport();
    EXPECT_TRUE(ask(allocate, kCurrent).is(Method::Allocate, Class::SuccessResponse));
    EXPECT_EQ(askedCurrent_.size(), 1u);
    EXPECT_TRUE(askedPrevious_.empty());

    Request refresh(Method::Refresh, 2);
    const auto refused = ask(refresh, kOther);
    EXPECT_TRUE(refused.is(Method::Refresh, Class::ErrorResponse));
    EXPECT_EQ(test::errorCode(refused), 400);
    EXPECT_EQ(test::attrTypes(refused), std::vector<std::uint16_t>{0x0009});
    EXPECT_EQ(askedCurrent_.size(), 2u);
    EXPECT_EQ(askedPrevious_.size(), 1u);
    EXPECT_EQ(countedPrevious(), 0u);
    EXPECT_EQ(engine_.stats().authFailures[static_cast<std::size_t>(AuthFailure::BadIntegrity)].value(), 1u);
    EXPECT_EQ(diag_.messages(), std::vector<std::string>{"Failed to handle datagram: failed to handle Refresh-request "
                                                         "from 198.51.100.20:4000: integrity check failed"});
}

}  // namespace
}  // namespace zjo::turn
