/*
 * Reads the wall and monotonic clocks in one call, each cut to whole milliseconds since its own
 * epoch.
 */
#include "turn/net/clock.hpp"

#include <chrono>

namespace zjo::turn::net {

Now clockNow() {
    using namespace std::chrono;
    return Now{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
               duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

}  // namespace zjo::turn::net
