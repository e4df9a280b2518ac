/*
 * Checks how a relay starts, which settings it refuses, and what is left once it closes. A Config
 * goes to Start, which gives back a running Server or an error, and the texts of errors and log
 * lines are compared word for word. Tests that listen use real sockets on fixed ports, so each
 * relay must be gone before the next one starts, by Close or by its destructor. Log and diagnostic
 * captures are declared ahead of the server they watch and so outlive it.
 */
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/quote.hpp"
#include "support/capture.hpp"
#include "support/loopback.hpp"
#include "support/relay_support.hpp"
#include "turn/net/listen.hpp"

namespace zjo::relay {
namespace {

using namespace std::chrono_literals;
using test::portFree;

// The system's text for a port in use, in the form every error takes: lower
// case, no full stop; the number where the system has no text (Wine).
#ifdef _WIN32
const std::string kInUse = "only one usage of each socket address (protocol/network address/port) is normally permitted";
const std::string kInUseNoText = "error 10048";
#else
const std::string kInUse = "address already in use";
// Both names hold the same text here, so the two branches of inUse give the same result.
const std::string kInUseNoText = kInUse;
#endif

// Builds the expected error from the actual one: only an exact match with the bare number form is
// accepted as that form. Anything else is compared with the full text, so an unrelated error still
// fails and the message shows the words that were expected.
std::string inUse(const std::string& context, const std::string& text) {
    return text == context + kInUseNoText ? context + kInUseNoText : context + kInUse;
}

// A valid config (a secret and a public IP, the rest at the defaults) with
// `change` applied.
template <class Change>
Config configWith(Change change) {
    Config c;
    c.Secret = "s";
    c.PublicIP = "192.0.2.10";
    // Runs last, so a case can also clear the secret or the address set above.
    change(c);
    return c;
}

// Cases with two wrong settings pin the order of the checks: the secret, then the public IP, then
// the range, then the listening port. Within the range, order comes before bounds: -1 to -2 is
// reported as max below min, while -1 to 50000 is reported as outside 1-65535.
TEST(Start, RefusedSettingsInOrder) {
    struct Case {
        const char* name;
        Config config;
        std::string error;
        // Has a default so that the rows which both Start and CheckConfig refuse can leave it out.
        bool startOnly = false;  // install's checks pass it
    };
    // A min port of 50000 with max 0 is an error because the default range replaces only a min
    // port of 0; a lone max port is overwritten instead, as CompletesTheDefaults shows.
    const Case kCases[] = {
        {"all empty", Config{}, "a shared secret is required"},
        {"secret empty, range wrong too", configWith([](Config& c) { c.Secret.clear(), c.MinPort = 2, c.MaxPort = 1; }),
         "a shared secret is required"},
        {"public IP empty", configWith([](Config& c) { c.PublicIP.clear(); }),
         "public IP \"\" isn't a valid IP address"},
        {"host name", configWith([](Config& c) { c.PublicIP = "relay.example"; }),
         "public IP \"relay.example\" isn't a valid IP address"},
        {"quote in the text", configWith([](Config& c) { c.PublicIP = "1.2.3.4\""; }),
         "public IP \"1.2.3.4\\\"\" isn't a valid IP address"},
        {"blank around", configWith([](Config& c) { c.PublicIP = " 192.0.2.10"; }),
         "public IP \" 192.0.2.10\" isn't a valid IP address"},
        {"public IP wrong, range wrong too",
         configWith([](Config& c) { c.PublicIP = "x", c.MinPort = 2, c.MaxPort = 1; }),
         "public IP \"x\" isn't a valid IP address"},
        // Relayed ports are IPv4: an address without an IPv4 form is never reachable.
        {"IPv6 public IP", configWith([](Config& c) { c.PublicIP = "2001:DB8:0:0::1"; }),
         "public IP \"2001:DB8:0:0::1\" isn't an IPv4 address"},
        {"IPv4-compatible public IP", configWith([](Config& c) { c.PublicIP = "::192.0.2.10"; }),
         "public IP \"::192.0.2.10\" isn't an IPv4 address"},
        {"IPv6 public IP, range wrong too",
         configWith([](Config& c) { c.PublicIP = "::1", c.MinPort = 2, c.MaxPort = 1; }),
         "public IP \"::1\" isn't an IPv4 address"},
        {"min 50000, max 0", configWith([](Config& c) { c.MinPort = 50000; }), "max port must be above min port"},
        {"min above max", configWith([](Config& c) { c.MinPort = 50001, c.MaxPort = 50000; }),
         "max port must be above min port"},
        {"negative range in order", configWith([](Config& c) { c.MinPort = -1, c.MaxPort = -2; }),
         "max port must be above min port"},
        {"max port 65536", configWith([](Config& c) { c.MinPort = 60000, c.MaxPort = 65536; }),
         "relayed ports must lie within 1-65535"},
        {"min port -1", configWith([](Config& c) { c.MinPort = -1, c.MaxPort = 50000; }),
         "relayed ports must lie within 1-65535"},
        {"range beyond 16 bits, listening port too",
         configWith([](Config& c) { c.MinPort = 60000, c.MaxPort = 70000, c.Port = 70000; }),
         "relayed ports must lie within 1-65535"},
        {"listening port beyond 16 bits", configWith([](Config& c) { c.Port = 70000; }),
         "listen UDP 0.0.0.0:70000: invalid port"},
        // A peer list the relay cannot read: a mistyped range must never widen, or
        // silently drop, a limit. The service's environment is not install's, so
        // only the start checks these.
        {"peer allow list", configWith([](Config& c) { c.Env.peerAllow = "10.0.0/8"; }),
         "ZJO_RELAY_PEER_ALLOW: \"10.0.0/8\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)", true},
        {"peer deny list", configWith([](Config& c) { c.Env.peerDeny = "10.0.0.0/8,"; }),
         "ZJO_RELAY_PEER_DENY: an empty entry (a comma too many, or nothing between two)", true},
        {"peer deny list, allow list good",
         configWith([](Config& c) { c.Env.peerAllow = "10.0.0.0/8", c.Env.peerDeny = "fc00::/7"; }),
         "ZJO_RELAY_PEER_DENY: \"fc00::/7\" is IPv6; peers are IPv4 addresses (a.b.c.d/n, or ::ffff:a.b.c.d/n)", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a line written by one cannot be blamed on another.
        test::LogCapture log;
        auto s = Start(c.config);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, c.error);
        // A refused start writes no log line: the returned error is the only report, and the
        // caller must pass it on.
        EXPECT_TRUE(log.raw().empty());
        // The checks install makes first give the same texts.
        const auto checked = CheckConfig(c.config);
        // For the peer lists CheckConfig must succeed on the very config Start has just refused,
        // so a good result from it does not promise that Start will succeed.
        if (c.startOnly) {
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().text, c.error);
    }
}

// Zero or empty fields are filled in and the public IP is brought to its plain IPv4 form, while
// the secret passes through as given.
TEST(CheckConfig, CompletesTheDefaults) {
    Config c;
    c.Secret = "s";
    c.PublicIP = "::ffff:192.0.2.10";
    // With the min port left at 0 the range is replaced as a pair. Were only the min filled in,
    // 49160 to 7 would be refused as a max below the min.
    c.MaxPort = 7;
    const auto checked = CheckConfig(c);
    ASSERT_TRUE(checked.has_value()) << checked.error().text;
    EXPECT_EQ(checked->PublicIP, "192.0.2.10");
    EXPECT_EQ(checked->Port, 3478);
    EXPECT_EQ(checked->MinPort, 49160);
    EXPECT_EQ(checked->MaxPort, 49260);
    EXPECT_EQ(checked->Realm, "zjorvane");
    EXPECT_EQ(checked->Secret, "s");
}

TEST(Start, LogLineAndDefaults) {
    NEED_NETNS();
    struct Case {
        const char* name;
        Config config;
        std::string line;
    };
    const Case kCases[] = {
        {"defaults, private peers allowed", configWith([](Config& c) { c.AllowPrivatePeers = true; }),
         "relay listening on 0.0.0.0:3478 (UDP+TCP), relaying 192.0.2.10:49160-49260, private peers allowed: true"},
        {"min port 0 replaces any max port", configWith([](Config& c) { c.MaxPort = 5; }),
         "relay listening on 0.0.0.0:3478 (UDP+TCP), relaying 192.0.2.10:49160-49260, private peers allowed: false"},
        {"IPv4-mapped public IP", configWith([](Config& c) { c.PublicIP = "::ffff:192.0.2.10", c.Port = 3479; }),
         "relay listening on 0.0.0.0:3479 (UDP+TCP), relaying 192.0.2.10:49160-49260, private peers allowed: false"},
        {"range of one port", configWith([](Config& c) { c.MinPort = 50000, c.MaxPort = 50000, c.Port = 4000; }),
         "relay listening on 0.0.0.0:4000 (UDP+TCP), relaying 192.0.2.10:50000-50000, private peers allowed: false"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto s = Start(c.config);
        ASSERT_TRUE(s.has_value()) << s.error().text;
        // Compares the whole list, so a second line from Start fails the case as surely as a wrong
        // one.
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
        // Gives the port back before the next case, since the first two both listen on 3478.
        EXPECT_TRUE(s->Close().has_value());
    }
}

// Reads the default realm off the wire rather than from the config, as a client would meet it.
TEST(Start, EmptyRealmBecomesZjorvane) {
    NEED_NETNS();
    test::LogCapture log;
    Config c;
    c.Secret = "s";
    c.PublicIP = "192.0.2.10";
    auto s = Start(c);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    test::UdpClient client(3478);
    // Carries no credentials, so the relay answers with a challenge, and that challenge holds the
    // realm.
    client.send(test::Request(turn::Method::Allocate, 1).transport().bytes());
    const auto answer = client.receive(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(test::text(test::Message(*answer), turn::Attr::Realm), "zjorvane");
}

// Start opens UDP before TCP. With both taken by another relay the error names UDP; with only TCP
// taken, the UDP socket is already open when the TCP one fails and must be closed again.
TEST(Start, ListenFailuresLeaveNothingOpen) {
    NEED_NETNS();
    asio::io_context io;
    Config c;
    c.Secret = "s";
    c.PublicIP = "192.0.2.10";
    c.Port = 3478;
    struct Case {
        const char* name;
        // A function, so that the port is taken during its own case and not while the table is
        // built. The shared_ptr<void> lets a socket, an acceptor and a whole Server share one
        // type, and each is still destroyed as what it really is.
        std::function<std::shared_ptr<void>()> hold;  // what holds the port while Start runs
        std::string error;
        // Empty for the running relay, which holds both ports itself, so neither could be free.
        std::optional<test::Proto> freeAfter;  // the port Start opened and must have closed again
    };
    const Case kCases[] = {
        {"UDP taken",
         [&] { return std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 3478)); },
         "listen UDP 0.0.0.0:3478: ", test::Proto::Tcp},
        {"UDP free, TCP taken",
         [&] { return std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 3478)); },
         "listen TCP 0.0.0.0:3478: ", test::Proto::Udp},
        {"another relay running",
         [&]() -> std::shared_ptr<void> {
             auto running = Start(c);
             EXPECT_TRUE(running.has_value());
             // The Server moves into the shared pointer and keeps listening until that goes. If it
             // did not start, nothing is held, and the Start under test then succeeds and fails
             // the assertion below.
             return running ? std::make_shared<Server>(std::move(*running)) : nullptr;
         },
         "listen UDP 0.0.0.0:3478: ", std::nullopt},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        test::LogCapture log;
        // Must live through both Start and the portFree check; its end with the loop body frees
        // the port for the next case.
        const auto held = k.hold();
        auto s = Start(c);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, inUse(k.error, s.error().text));
        if (k.freeAfter) {
            EXPECT_TRUE(portFree(*k.freeAfter, 3478));
        }
    }
    // Listening ports outside 0-65535 never reach the bind: the settings
    // check refuses them, in the bind's words.
    for (const std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}}) {
        SCOPED_TRACE(port);
        c.Port = port;
        auto s = Start(c);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, "listen UDP 0.0.0.0:" + std::to_string(port) + ": invalid port");
        EXPECT_EQ(CheckConfig(c).error().text, s.error().text);
    }
    // And with everything free again, the relay starts.
    test::LogCapture log;
    // The loop above left the port at 65536.
    c.Port = 3478;
    auto s = Start(c);
    EXPECT_TRUE(s.has_value());
}

// The nonce key is drawn anew by each Start; a
// nonce serves only the transport and the address it was issued to.
TEST(Start, NoncesOfOneRunServeTheirOwnTransportAddressAndNoOtherRun) {
    // The clients that try the foreign nonce use the same valid credentials as its owner, so a 438
    // can only come from the nonce.
    NEED_NETNS();
    test::LogCapture log;
    test::DiagCapture diag;
    // Both runs share this secret, so the refusal at the end is not due to changed credentials.
    const auto creds = test::credentials(test::kSecret, "4000000000:n", "zjorvane");
    const auto nonceFrom = [](test::Transport& t) {
        t.send(test::Request(turn::Method::Allocate, 1).transport().bytes());
        const auto a = t.receive(2s);
        return a ? test::text(test::Message(*a), turn::Attr::Nonce) : std::string();
    };
    // Gives -1 when no answer comes, 0 when the answer carries no error code, and the error code
    // otherwise. A silent relay is thus never taken for a success.
    const auto codeOf = [&](test::Transport& t, const std::string& nonce, std::uint32_t seed) {
        test::Request r(turn::Method::Allocate, seed);
        r.transport();
        t.send(r.sign(creds, nonce));
        const auto a = t.receive(2s);
        return a ? test::errorCode(test::Message(*a)).value_or(0) : -1;
    };
    // Declared outside the block so that it keeps its local port across both runs. With a new
    // socket, the last check could fail for the changed address alone and would say nothing about
    // the key.
    test::UdpClient udp(test::kRelayPort);
    std::string fromUdp;
    {
        auto server = Start(test::relayConfig(), diag.channel());
        ASSERT_TRUE(server.has_value());
        test::TcpClient tcp(test::kRelayPort);
        test::UdpClient otherUdp(test::kRelayPort);
        fromUdp = nonceFrom(udp);
        // An empty string from a missing answer must stop the test here, or the refusals below
        // would prove nothing.
        ASSERT_EQ(fromUdp.size(), 80u);
        EXPECT_EQ(codeOf(tcp, fromUdp, 2), 438) << "a nonce from UDP on TCP";
        EXPECT_EQ(codeOf(otherUdp, fromUdp, 3), 438) << "a nonce from another UDP port";
        EXPECT_EQ(codeOf(tcp, nonceFrom(tcp), 4), 0) << "TCP's own nonce";
        // Tried after the two refusals, which shows that misuse by others does not use up the
        // nonce for its owner.
        EXPECT_EQ(codeOf(udp, fromUdp, 5), 0) << "UDP's own nonce";
    }
    // The first server was closed by its destructor at the end of the block, so the listening port
    // is free again.
    auto again = Start(test::relayConfig(), diag.channel());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(codeOf(udp, fromUdp, 6), 438) << "a nonce of the run before";
}

// With one port in the range, the second client is refused with 508 while the first holds it, and
// the reason reaches the diagnostic channel.
TEST(Start, RangeOfOnePortServesOneAllocationAtATime) {
    NEED_NETNS();
    test::LogCapture log;
    test::DiagCapture diag;
    auto config = test::relayConfig();
    config.MinPort = config.MaxPort = 50000;
    auto server = Start(config, diag.channel());
    ASSERT_TRUE(server.has_value());
    test::UdpClient first(test::kRelayPort), second(test::kRelayPort);
    test::TurnSession a(first, test::kSecret), b(second, test::kSecret);
    const auto relayed = a.allocate();
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->port, 50000);

    // Built by hand instead of through allocate(), because the error code in the answer is what is
    // checked.
    test::Request r(turn::Method::Allocate, b.nextSeed());
    r.transport();
    const auto answer = b.request(r);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(test::errorCode(test::Message(*answer)), 508);
    EXPECT_TRUE(diag.waitFor("failed to handle Allocate-request from " + second.local().toString() +
                                 ": turn: max retries exceeded",
                             1s));
    // Once the first allocation ends, the port serves the next.
    ASSERT_TRUE(a.refresh(0));
    // Compares two optionals. The first is known to hold an address, so a failed allocation here
    // counts as a difference.
    EXPECT_EQ(b.allocate(), relayed);
}

// A log file that cannot be opened costs the relay nothing but a line that
// says why.
TEST(OpenLogFile, CannotOpenSaysSoAndChangesNothing) {
    test::LogCapture log;
    Environment env;
    // An empty path counts as success and writes nothing.
    EXPECT_TRUE(OpenLogFile(env));  // none asked for
    EXPECT_TRUE(log.messages().empty());
    // The parent folder is missing, so the open fails; OpenLogFile does not create folders on the
    // way.
    env.logFile = (std::filesystem::temp_directory_path() / "zjo-no-such-folder" / "relay.log").string();
    EXPECT_FALSE(OpenLogFile(env));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"log file " + quote(env.logFile) +
                                                       ": no such file or directory; the relay runs without its log file"});
}

TEST(GuessPublicIP, EmptyWithoutARoute) {
    NEED_NETNS();  // the namespace has loopback only
    // No guess is an empty string and not an error. CheckConfig refuses an empty public IP, so a
    // caller has to ask for one instead.
    EXPECT_EQ(GuessPublicIP(), "");
}

// The addresses Start refuses as peers with the listening port.
TEST(LocalAddresses, EveryIpv4AddressOfTheMachine) {
    const auto all = turn::net::localIpv4Addresses();
    const auto has = [&](const char* ip) { return std::find(all.begin(), all.end(), *parseIp(ip)) != all.end(); };
    EXPECT_TRUE(has("127.0.0.1"));
    for (const auto& ip : all) EXPECT_TRUE(ip.is4()) << ip.toString();
    // These addresses are set up in the test namespace; another machine need not have them.
    if (test::inTestNamespace()) {
        EXPECT_TRUE(has("198.18.0.1"));
        EXPECT_TRUE(has("198.18.0.3"));
    }
}

// One allocation over each transport, so that Close has to end both kinds along with the listening
// sockets.
TEST(Close, EndsEveryAllocationAndClosesEverySocket) {
    NEED_NETNS();
    test::DiagCapture diag;
    test::LogCapture log;
    auto server = Start(test::relayConfig(), diag.channel());
    ASSERT_TRUE(server.has_value()) << server.error().text;

    test::UdpClient udpClient(test::kRelayPort);
    test::TcpClient tcpClient(test::kRelayPort);
    test::TurnSession udp(udpClient, test::kSecret), tcp(tcpClient, test::kSecret);
    const auto udpRelayed = udp.allocate(), tcpRelayed = tcp.allocate();
    ASSERT_TRUE(udpRelayed && tcpRelayed);
    test::UdpClient peer(0, "198.18.0.2");
    ASSERT_TRUE(udp.channelBind(0x4001, peer.local()));
    // The same channel number as on the UDP allocation: channel numbers belong to one allocation
    // and do not clash across clients.
    ASSERT_TRUE(tcp.channelBind(0x4001, peer.local()));
    // Shows that the ports are really taken now; without this, finding them free after Close would
    // prove nothing.
    EXPECT_FALSE(portFree(test::Proto::Udp, udpRelayed->port));
    EXPECT_FALSE(portFree(test::Proto::Udp, tcpRelayed->port));

    EXPECT_TRUE(server->Close().has_value());
    // Everything is closed when Close returns.
    EXPECT_TRUE(portFree(test::Proto::Udp, test::kRelayPort));
    EXPECT_TRUE(portFree(test::Proto::Tcp, test::kRelayPort));
    EXPECT_TRUE(portFree(test::Proto::Udp, udpRelayed->port));
    EXPECT_TRUE(portFree(test::Proto::Udp, tcpRelayed->port));
    EXPECT_TRUE(tcpClient.closedWithin(1s));
    // Closing twice is allowed, and the second call reports success too.
    EXPECT_TRUE(server->Close().has_value());

    // Nothing answers or writes a line any more.
    diag.clear();
    peer.sendTo(*udpRelayed, test::Bytes{1, 2, 3});
    udpClient.send(test::channelData(0x4001, test::Bytes{1}));
    EXPECT_FALSE(udpClient.receive(200ms).has_value());
    // A short wait is enough, as the 200 ms above have already given a stray datagram time to
    // arrive.
    EXPECT_FALSE(peer.receive(10ms).has_value());
    EXPECT_TRUE(diag.raw().empty());
    // The one line is the relay's listening line; Close adds none.
    EXPECT_EQ(log.messages().size(), 1u);
}

// Close is never called on the handle that owns the relay, so the ports found free after the block
// were released by its destructor.
TEST(Close, ByTheDestructorAndAfterAMove) {
    NEED_NETNS();
    test::LogCapture log;
    {
        auto server = Start(test::relayConfig());
        ASSERT_TRUE(server.has_value());
        Server moved = std::move(*server);
        EXPECT_TRUE(server->Close().has_value());  // the moved-from handle has nothing to close
        // The relay still listens: closing the emptied handle must not reach the one that now owns
        // it.
        EXPECT_FALSE(portFree(test::Proto::Udp, test::kRelayPort));
    }
    EXPECT_TRUE(portFree(test::Proto::Udp, test::kRelayPort));
    EXPECT_TRUE(portFree(test::Proto::Tcp, test::kRelayPort));
}

}  // namespace
}  // namespace zjo::relay
