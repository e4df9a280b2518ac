// A socket setting that failed while a socket was made ready is logged, and
// the socket goes on without it: "TCP receive buffer size not applied: …".
#pragma once

#include <string>
#include <string_view>

#include <asio/error_code.hpp>

#include "common/error.hpp"
#include "common/log.hpp"

namespace zjo::turn::net {

inline void notApplied(std::string_view what, const asio::error_code& ec) {
    log::print(std::string(what) + " not applied: " + systemError(ec).message());
}

}  // namespace zjo::turn::net
