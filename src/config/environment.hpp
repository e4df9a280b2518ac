// The relay's own settings from its ZJO_RELAY_ variables (beside
// ZJO_RELAY_SECRET, ZJO_RELAY_SECRET_FILE and ZJO_RELAY_PUBLIC_IP, which the
// options read): read through a lookup, so that nothing here touches the
// process environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "relay/relay.hpp"

namespace zjo::config {

// The value of an environment variable, "" when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Every ZJO_RELAY_ setting of the relay. A value that is not understood
// leaves its setting as it is without it and adds one line to
// notUnderstood: the variable, the value and what is used instead.
relay::Environment readEnvironment(const EnvLookup& env);

}  // namespace zjo::config
