// Where the service's shared secret is kept and who may read it: in the
// service's own Parameters key, which only LocalSystem and the Administrators
// may open, sealed by DPAPI for the machine so the service reads it under
// any account.
#pragma once

#include <string_view>

#include "platform/windows_api.hpp"

namespace zjo::service {

platform::SecretPlace secretPlace(std::string_view service);
// The previous secret (ZJO_RELAY_PREVIOUS_SECRET), kept the same way beside
// the secret: another value of the same key, sealed with its own entropy. It
// is named "<service>/previous" in the call records.
platform::SecretPlace previousSecretPlace(std::string_view service);

}  // namespace zjo::service
