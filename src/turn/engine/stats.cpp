/*
 * Maps the enums behind the engine's counters to fixed text: the labelOf overloads give metric
 * label values and describe gives wording for the allocation record. The switches have no default,
 * so a compiler that checks enum switches can point out an enumerator added without its text.
 * Count, which sizes a CounterSet, and values outside the enum end at "other". The views point at
 * string literals, so they stay valid for the whole run.
 */
#include "turn/engine/stats.hpp"

namespace zjo::turn {

std::string_view labelOf(EndReason r) {
    switch (r) {
        case EndReason::Refresh: return "refresh";
        case EndReason::Lifetime: return "lifetime";
        case EndReason::ConnectionClosed: return "connection_closed";
        case EndReason::RelayStopping: return "relay_stopping";
        case EndReason::RelaySocketFailed: return "relayed_socket_failed";
        case EndReason::Count: break;
    }
    return "other";
}

// Covers the same reasons as labelOf(EndReason), so a new reason needs an entry in both: Lifetime
// gives "lifetime ran out" here and "lifetime" there.
std::string_view describe(EndReason r) {
    switch (r) {
        case EndReason::Refresh: return "Refresh 0";
        case EndReason::Lifetime: return "lifetime ran out";
        case EndReason::ConnectionClosed: return "connection closed";
        case EndReason::RelayStopping: return "relay stopping";
        case EndReason::RelaySocketFailed: return "relayed socket failed";
        case EndReason::Count: break;
    }
    return "other";
}

std::string_view labelOf(Drop d) {
    switch (d) {
        case Drop::TooLarge: return "too_large";
        case Drop::Malformed: return "malformed";
        case Drop::Unhandled: return "unhandled";
        case Drop::NoAllocation: return "no_allocation";
        case Drop::NoPermission: return "no_permission";
        case Drop::NoChannel: return "no_channel";
        case Drop::SendQueueFull: return "send_queue_full";
        case Drop::SendFailed: return "send_failed";
        case Drop::LoopBehind: return "loop_behind";
        case Drop::OwnAddress: return "own_address";
        case Drop::AnswerBudget: return "answer_budget";
        case Drop::Count: break;
    }
    return "other";
}

std::string_view labelOf(AuthFailure f) {
    switch (f) {
        case AuthFailure::MissingAttribute: return "missing_attribute";
        case AuthFailure::StaleNonce: return "stale_nonce";
        case AuthFailure::BadUsername: return "bad_username";
        case AuthFailure::BadIntegrity: return "bad_integrity";
        case AuthFailure::Count: break;
    }
    return "other";
}

}  // namespace zjo::turn
