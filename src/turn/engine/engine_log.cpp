/*
 * Turns engine events into log lines: datagrams that could not be handled, sends that failed, and
 * allocations that start and end. Failures go out at the error level and allocation records at the
 * information level. The texts are built in callables that capture by reference, so they must run
 * before the enclosing call returns. The start and end lines depend on a record the allocation
 * received when it was made.
 */
#include "turn/engine/engine.hpp"

#include <string>

#include "common/quote.hpp"

// The engine's diagnostic lines and the records of allocations: what they
// say is fixed, and each is built only when the channel takes it.
namespace zjo::turn {
namespace {

std::string_view transportName(ClientTransport t) { return t == ClientTransport::Tcp ? "TCP" : "UDP"; }

// Milliseconds as seconds with three decimals.
std::string seconds(std::int64_t ms) {
    // A negative remainder such as -500 prints as four characters, and 3 minus 4 would wrap to a
    // huge count of zeros. For 61005 ms the remainder prints as "5", gets two zeros and gives
    // "61.005s".
    if (ms < 0) ms = 0;
    std::string frac = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac + "s";
}

}  // namespace

std::string Engine::failedLine(std::string_view what, const MessageView& m, const TransportAddress& client,
                               std::string_view cause) {
    std::string line = "Failed to handle datagram: ";
    line.append(what).append(" ").append(methodName(m.method())).append("-").append(className(m.cls()));
    line.append(" from ").append(client.toString()).append(": ").append(cause);
    return line;
}

void Engine::failedDatagram(std::string_view what, const MessageView& m, const TransportAddress& client,
                            std::string_view cause) const {
    diagnostics().error([&] { return failedLine(what, m, client, cause); });
}

// The subject depends on the direction: callers pass the client for the two kinds of traffic to a
// peer, and the peer for the two kinds to a client.
void reportSendFailure(log::Channel& diagnostics, Traffic traffic, const TransportAddress& subject,
                       const Error& error) {
    // Every case returns and there is no default, so a new Traffic value writes nothing until it
    // gets a case here.
    switch (traffic) {
        case Traffic::ChannelDataToPeer:
            diagnostics.error([&] {
                return "Failed to handle datagram: unable to handle ChannelData from " + subject.toString() +
                       ": failed writing to socket: " + error.text;
            });
            return;
        case Traffic::SendToPeer:
            diagnostics.error([&] {
                return "Failed to handle datagram: failed to handle Send-indication from " + subject.toString() +
                       ": failed writing to socket: " + error.text;
            });
            return;
        case Traffic::ChannelDataToClient:
            diagnostics.error(
                [&] { return "Failed to send ChannelData from allocation " + subject.toString() + " " + error.text; });
            return;
        case Traffic::DataIndicationToClient:
            diagnostics.error([&] {
                return "Failed to send DataIndication from allocation " + subject.toString() + " " + error.text;
            });
            return;
    }
}

// Names both ends, because the same client talking to another server address is a different
// 5-tuple.
std::string Engine::noAllocationCause(const FiveTuple& t) const {
    return "no allocation found " + t.client.toString() + ":" + t.server.toString();
}

void Engine::made(const Allocation& a, std::int64_t lifetimeS) {
    // install() sets the record only if the information level is enabled at that moment. An
    // allocation made without one stays silent to its end, even if the level is raised later.
    if (!a.record()) return;
    diagnostics().info([&] {
        return "allocation made: client " + a.tuple().client.toString() + " " +
               std::string(transportName(settings_.transport)) + " username " + quote(a.username()) +
               " relayed " + a.relayed().toString() + " lifetime " + std::to_string(lifetimeS) + "s";
    });
}

void Engine::ended(const Allocation& a, EndReason why, std::int64_t nowMono) {
    // Counted before the record is tested, so the statistics do not depend on the log level.
    counterAt(stats_.allocationsEnded, why).add();
    if (!a.record()) return;
    // Both references point into the allocation, so it must still be alive when this is called.
    const auto& r = *a.record();
    const RelayedCounts& c = a.counts();
    diagnostics().info([&] {
        return "allocation ended: client " + a.tuple().client.toString() + " " +
               std::string(transportName(settings_.transport)) + " username " + quote(a.username()) +
               " relayed " + a.relayed().toString() + ": " + std::string(describe(why)) + " after " +
               seconds(nowMono - a.madeAt()) + "; to peer " + std::to_string(c.datagramsToPeer) + " datagrams " +
               std::to_string(c.bytesToPeer) + " bytes, to client " + std::to_string(c.datagramsToClient) +
               " datagrams " + std::to_string(c.bytesToClient) + " bytes; permissions " +
               std::to_string(r.permissionsMade) + ", channels " + std::to_string(r.channelsMade);
    });
}

}  // namespace zjo::turn
