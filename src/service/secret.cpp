#include "service/secret.hpp"

#include <string>

namespace zjo::service {

platform::SecretPlace secretPlace(std::string_view service) {
    platform::SecretPlace p;
    p.service = std::string(service);
    p.keyPath = "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service) + "\\Parameters";
    p.valueName = "SharedSecret";
    // Protected (no inherited entries): key-all-access for SYSTEM and the
    // built-in Administrators, nobody else.
    p.accessList = "D:P(A;;KA;;;SY)(A;;KA;;;BA)";
    p.entropy = "ZJOrvaneRelay shared secret";
    p.description = "ZJOrvaneRelay";
    p.machineScope = true;
    return p;
}

platform::SecretPlace previousSecretPlace(std::string_view service) {
    platform::SecretPlace p = secretPlace(service);
    p.service += "/previous";
    p.valueName = "PreviousSharedSecret";
    p.entropy = "ZJOrvaneRelay previous shared secret";
    return p;
}

}  // namespace zjo::service
