// The names of the relay's figures and of their labels, in one place: the
// relay fills them in (relay/relay_metrics.cpp), the status page and its
// chart read them back by these names.
#pragma once

#include <string_view>

namespace zjo::metrics {

inline constexpr std::string_view kAllocations = "zjo_relay_allocations";
inline constexpr std::string_view kAllocationsMade = "zjo_relay_allocations_made_total";
inline constexpr std::string_view kAllocationsEnded = "zjo_relay_allocations_ended_total";
inline constexpr std::string_view kDatagrams = "zjo_relay_relayed_datagrams_total";
inline constexpr std::string_view kBytes = "zjo_relay_relayed_bytes_total";  // the figure the chart follows
inline constexpr std::string_view kDropped = "zjo_relay_datagrams_dropped_total";
inline constexpr std::string_view kAuthFailures = "zjo_relay_auth_failures_total";
inline constexpr std::string_view kPreviousSecret = "zjo_relay_auth_previous_secret_total";
inline constexpr std::string_view kPeersRefused = "zjo_relay_peers_refused_total";
inline constexpr std::string_view kQuotaReached = "zjo_relay_allocation_quota_reached_total";
inline constexpr std::string_view kPorts = "zjo_relay_relayed_ports";
inline constexpr std::string_view kPortsFree = "zjo_relay_relayed_ports_free";
inline constexpr std::string_view kTcpConnections = "zjo_relay_tcp_connections";
inline constexpr std::string_view kLoopCpu = "zjo_relay_loop_cpu_seconds_total";
inline constexpr std::string_view kStartTime = "zjo_relay_start_time_seconds";
inline constexpr std::string_view kBuildInfo = "zjo_relay_build_info";

// The two directions of the relayed figures, and the client's two transports.
inline constexpr std::string_view kToPeer = "direction=\"to_peer\"";
inline constexpr std::string_view kToClient = "direction=\"to_client\"";
inline constexpr std::string_view kUdp = "transport=\"udp\"";
inline constexpr std::string_view kTcp = "transport=\"tcp\"";

}  // namespace zjo::metrics
