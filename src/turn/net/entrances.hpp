// The relay's entrances on Asio. Each event loop (one io_context, one
// thread) carries a UDP entrance and a TCP entrance with an engine each, so
// an engine and everything below it are touched from its loop's thread only;
// one listener accepts TCP connections and hands them to the loops in turn.
// Bytes come in here, go through the engine, and leave here, in batches.
#pragma once

#include "turn/net/loop.hpp"
#include "turn/net/udp_entrance.hpp"
#include "turn/net/udp_fan_in.hpp"
