// The service's secret kept as a SecretPlace says: sealed with DPAPI into a
// REG_BINARY value of a key under HKEY_LOCAL_MACHINE whose access list is
// set at each store. The one composite of the Win32 layer: the adapter's
// storeSecret, readSecret and deleteSecret forward here. Windows build only.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/windows_api.hpp"

namespace zjo::platform::win32 {

Status storeSecret(const SecretPlace& place, std::string_view secret);
Result<std::string> readSecret(const SecretPlace& place);
Status deleteSecret(const SecretPlace& place);

}  // namespace zjo::platform::win32
