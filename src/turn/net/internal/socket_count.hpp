// The count of sockets the relay holds open, for the reserve of descriptors.
#pragma once

#include <cstddef>

namespace zjo::turn::net {

// Sockets the relay holds open (relayed sockets and TCP connections, in
// every running relay of the process), for the reserve of descriptors.
void noteSocketOpened();
void noteSocketClosed();
std::size_t socketsOpen();

}  // namespace zjo::turn::net
