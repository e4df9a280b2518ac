// The service host on Windows: the portable logic over the real Windows layer.
#include <iostream>

#include "service/entry.hpp"
#include "service/install.hpp"
#include "service/is_service.hpp"
#include "service/service_host.hpp"

namespace zjo::service {

bool isService() { return isService(platform::win32Api()); }

void serviceStart(cli::opts o) { serviceStart(platform::win32Api(), std::move(o)); }

Status install(const cli::opts& o) { return install(platform::win32Api(), o, std::cout); }

Status uninstall() { return uninstall(platform::win32Api()); }

}  // namespace zjo::service
