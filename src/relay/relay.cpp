#include "relay/relay.hpp"

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/peer_policy.hpp"
#include "relay/port_chooser.hpp"
#include "turn/net/entrances.hpp"
#include "turn/net/sys/socket_options.hpp"

namespace zjo::relay {
namespace {

constexpr std::int64_t kDefaultPort = 3478;
constexpr std::int64_t kDefaultMinPort = 49160;
constexpr std::int64_t kDefaultMaxPort = 49260;
constexpr const char* kDefaultRealm = "zjorvane";

Error netError(const asio::error_code& ec) { return Error(ec.message(), ec); }

Result<asio::ip::udp::socket> listenUdp(asio::io_context& io, std::uint16_t port) {
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(netError(ec));
    return s;
}

Result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) turn::net::sys::allowListenerRestart(a);
    if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(netError(ec));
    return a;
}

Result<std::uint64_t> secureSeed() {
    std::array<std::uint8_t, 8> b{};
    if (auto r = crypto::randomBytes(b); !r) return std::unexpected(r.error());
    std::uint64_t v = 0;
    for (const auto x : b) v = (v << 8) | x;
    return v;
}

}  // namespace

// The running relay: one event loop on its own thread, serving both entrances.
class Instance {
public:
    Instance() : work_(asio::make_work_guard(io_)) {}
    ~Instance() { (void)close(); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    turn::EngineSettings udpSettings_, tcpSettings_;
    std::unique_ptr<portChooser> udpChooser_, tcpChooser_;
    std::unique_ptr<turn::net::UdpEntrance> udp_;
    std::unique_ptr<turn::net::TcpEntrance> tcp_;
    std::thread thread_;
    bool closed_ = false;

    void run() {
        udp_->start();
        tcp_->start();
        thread_ = std::thread([this] { io_.run(); });
    }

    // Listening sockets first (UDP, then TCP), which ends every allocation;
    // then the loop's thread, which is joined before anything is freed.
    Status close() {
        if (closed_) return {};
        closed_ = true;
        std::string failures;
        const auto closeAll = [&] {
            if (udp_) {
                if (auto r = udp_->close(); !r) failures += "close UDP: " + r.error().text;
            }
            if (tcp_) {
                if (auto r = tcp_->close(); !r) failures += (failures.empty() ? "" : "; ") + ("close TCP: " + r.error().text);
            }
        };
        if (thread_.joinable()) {
            std::promise<void> done;
            asio::post(io_, [&] {
                closeAll();
                done.set_value();
            });
            done.get_future().wait();
            work_.reset();
            io_.stop();
            thread_.join();
        } else {
            closeAll();
        }
        tcp_.reset();
        udp_.reset();
        if (!failures.empty()) return fail(failures);
        return {};
    }
};

Server::Server(std::unique_ptr<Instance> t) : t_(std::move(t)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() { (void)Close(); }

Status Server::Close() {
    if (!t_) return {};
    return t_->close();
}

Result<Server> Start(Config config) {
    if (config.Secret.empty()) return fail("a shared secret is required");
    const auto publicIp = parseIp(config.PublicIP);
    if (!publicIp) return fail("public IP " + quote(config.PublicIP) + " isn't a valid IP address");
    if (config.Port == 0) config.Port = kDefaultPort;
    if (config.MinPort == 0) {
        config.MinPort = kDefaultMinPort;
        config.MaxPort = kDefaultMaxPort;
    }
    if (config.MinPort > config.MaxPort) return fail("max port must be above min port");
    // The chooser holds 16-bit ports; a range outside them has no meaning.
    if (config.MinPort < 1 || config.MaxPort > 65535) return fail("relayed ports must lie within 1-65535");
    if (config.Realm.empty()) config.Realm = kDefaultRealm;
    const std::string listen = "0.0.0.0:" + std::to_string(config.Port);

    auto t = std::make_unique<Instance>();
    // Ports outside 0-65535 reach the bind as the system would see them: refused.
    const bool portValid = config.Port >= 0 && config.Port <= 65535;
    const auto port = static_cast<std::uint16_t>(config.Port);
    auto udp = portValid ? listenUdp(t->io_, port) : Result<asio::ip::udp::socket>(fail("invalid port"));
    if (!udp) return std::unexpected(wrap("listen UDP " + listen, udp.error()));
    auto tcp = listenTcp(t->io_, port);
    if (!tcp) {
        asio::error_code ignored;
        udp->close(ignored);
        return std::unexpected(wrap("listen TCP " + listen, tcp.error()));
    }

    turn::AuthSettings auth;
    auth.realm = config.Realm;
    auth.check = credentialCheck(config.Secret);
    // Anything that fails from here on closes both sockets as it unwinds.
    if (auto r = crypto::randomBytes(auth.nonceKey); !r) return std::unexpected(r.error());
    const auto seedUdp = secureSeed(), seedTcp = secureSeed();
    if (!seedUdp) return std::unexpected(seedUdp.error());
    if (!seedTcp) return std::unexpected(seedTcp.error());

    t->udpSettings_.auth = auth;
    t->udpSettings_.permit = permissionCallback(config.AllowPrivatePeers);
    t->tcpSettings_ = t->udpSettings_;
    const auto first = static_cast<std::uint16_t>(config.MinPort), last = static_cast<std::uint16_t>(config.MaxPort);
    t->udpChooser_ = std::make_unique<portChooser>(*publicIp, first, last, *seedUdp);
    t->tcpChooser_ = std::make_unique<portChooser>(*publicIp, first, last, *seedTcp);
    const auto chooserFn = [](portChooser* c) {
        return [c](asio::io_context& io, std::uint16_t p) { return (*c)(io, p); };
    };
    t->udp_ = std::make_unique<turn::net::UdpEntrance>(t->io_, std::move(*udp), t->udpSettings_,
                                                       chooserFn(t->udpChooser_.get()));
    t->tcp_ = std::make_unique<turn::net::TcpEntrance>(t->io_, std::move(*tcp), t->tcpSettings_,
                                                       chooserFn(t->tcpChooser_.get()));
    t->run();

    log::print("relay listening on " + listen + " (UDP+TCP), relaying " + publicIp->toString() + ":" +
               std::to_string(config.MinPort) + "-" + std::to_string(config.MaxPort) +
               ", private peers allowed: " + (config.AllowPrivatePeers ? "true" : "false"));
    return Server(std::move(t));
}

std::string GuessPublicIP() {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    // Connecting a UDP socket sends nothing; it only picks the outgoing interface.
    if (!ec) s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 53), ec);
    if (ec) return "";
    const auto local = s.local_endpoint(ec);
    s.close(ec);
    if (!local.address().is_v4()) return "";
    return local.address().to_v4().to_string();
}

}  // namespace zjo::relay
