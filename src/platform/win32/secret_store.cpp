#include "platform/win32/secret_store.hpp"

#include <windows.h>
#include <sddl.h>
#include <wincrypt.h>

#include <vector>

#include "platform/win32/text.hpp"

namespace zjo::platform::win32 {
namespace {

struct KeyTraits {
    using type = HKEY;
    static HKEY none() { return nullptr; }
    static void close(HKEY k) { RegCloseKey(k); }
};
using Key = Unique<KeyTraits>;

// Bytes as DPAPI takes them in; it only reads them.
DATA_BLOB blobOf(std::string_view bytes) {
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Status storeSecret(const SecretPlace& place, std::string_view secret) {
    constexpr std::string_view context = "store the secret";
    ZJO_TRY_ASSIGN_WRAP(const auto path, toWide(place.keyPath), context);
    ZJO_TRY_ASSIGN_WRAP(const auto value, toWide(place.valueName), context);
    ZJO_TRY_ASSIGN_WRAP(const auto access, toWide(place.accessList), context);
    ZJO_TRY_ASSIGN_WRAP(const auto description, toWide(place.description), context);

    DATA_BLOB plain = blobOf(secret);
    DATA_BLOB entropy = blobOf(place.entropy);
    DATA_BLOB sealed{};
    const DWORD scope = place.machineScope ? CRYPTPROTECT_LOCAL_MACHINE : 0;
    if (!CryptProtectData(&plain, description.c_str(), &entropy, nullptr, nullptr,
                          scope | CRYPTPROTECT_UI_FORBIDDEN, &sealed))
        return std::unexpected(contextError(context, GetLastError()));
    const Local<BYTE> sealedOwner(sealed.pbData);

    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return std::unexpected(contextError(context, GetLastError()));
    const Local<void> sdOwner(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

    HKEY k = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | WRITE_DAC, &sa, &k, &disposition);
    if (rc != ERROR_SUCCESS) return std::unexpected(contextError(context, static_cast<DWORD>(rc)));
    const Key key(k);
    // A key left from before gets the same access list.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        rc = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
        if (rc != ERROR_SUCCESS) return std::unexpected(contextError(context, static_cast<DWORD>(rc)));
    }
    rc = RegSetValueExW(k, value.c_str(), 0, REG_BINARY, sealed.pbData, sealed.cbData);
    if (rc != ERROR_SUCCESS) return std::unexpected(contextError(context, static_cast<DWORD>(rc)));
    return {};
}

Result<std::string> readSecret(const SecretPlace& place) {
    ZJO_TRY_ASSIGN(const auto path, toWide(place.keyPath));
    ZJO_TRY_ASSIGN(const auto value, toWide(place.valueName));
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS) return std::unexpected(winError(static_cast<DWORD>(rc)));
    const Key key(k);
    DWORD type = 0, size = 0;
    rc = RegQueryValueExW(k, value.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(winError(static_cast<DWORD>(rc)));
    if (type != REG_BINARY) return std::unexpected(winError(ERROR_INVALID_DATA));
    std::vector<BYTE> sealedBytes(size);
    rc = RegQueryValueExW(k, value.c_str(), nullptr, &type, sealedBytes.data(), &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(winError(static_cast<DWORD>(rc)));

    DATA_BLOB sealed{size, sealedBytes.data()};
    DATA_BLOB entropy = blobOf(place.entropy);
    DATA_BLOB plain{};
    if (!CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain))
        return std::unexpected(lastError());
    const Local<BYTE> plainOwner(plain.pbData);
    std::string secret(reinterpret_cast<const char*>(plain.pbData), plain.cbData);
    SecureZeroMemory(plain.pbData, plain.cbData);
    return secret;
}

Status deleteSecret(const SecretPlace& place) {
    ZJO_TRY_ASSIGN(auto path, toWide(place.keyPath));
    const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (rc != ERROR_SUCCESS) return std::unexpected(winError(static_cast<DWORD>(rc)));
    return {};
}

}  // namespace zjo::platform::win32
