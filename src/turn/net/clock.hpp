// The clock the engines and loops read: wall time for what is shown, monotonic
// time for every deadline.
#pragma once

#include "turn/engine/engine.hpp"

namespace zjo::turn::net {

Now clockNow();

}  // namespace zjo::turn::net
