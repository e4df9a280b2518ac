// The processors this process may run on, which bound how many loops the
// relay starts.
#pragma once

namespace zjo::turn::net::sys {

// How many threads may run the relay: the processors this process may use
// (on Linux its affinity set, elsewhere all of the machine's); at least 1.
unsigned usableProcessors();

}  // namespace zjo::turn::net::sys
