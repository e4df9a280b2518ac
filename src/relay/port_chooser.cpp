#include "relay/port_chooser.hpp"

namespace zjo::relay {
namespace {

Result<asio::ip::udp::socket> bindUdp(asio::io_context& io, std::uint16_t port) {
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(systemError(ec));
    return s;
}

}  // namespace

portChooser::portChooser(IpAddress relayedAddress, std::uint16_t firstPort, std::uint16_t lastPort, std::uint64_t seed)
    : relayedAddress_(relayedAddress), firstPort_(firstPort), lastPort_(lastPort), random_(seed) {}

std::uint16_t portChooser::draw() {
    std::lock_guard lock(mutex_);
    std::uniform_int_distribution<unsigned> d(firstPort_, lastPort_);
    return static_cast<std::uint16_t>(d(random_));
}

Result<turn::net::BoundSocket> portChooser::operator()(asio::io_context& io, std::uint16_t requestedPort) {
    const auto done = [&](asio::ip::udp::socket s) -> Result<turn::net::BoundSocket> {
        asio::error_code ec;
        const auto local = s.local_endpoint(ec);
        if (ec) return std::unexpected(systemError(ec));
        return turn::net::BoundSocket{std::move(s), TransportAddress{relayedAddress_, local.port()}};
    };
    if (requestedPort != 0) {
        auto s = bindUdp(io, requestedPort);
        if (!s) return std::unexpected(s.error());
        return done(std::move(*s));
    }
    for (int i = 0; i < kTries; ++i) {
        if (auto s = bindUdp(io, draw())) return done(std::move(*s));
    }
    return fail("turn: max retries exceeded");
}

}  // namespace zjo::relay
