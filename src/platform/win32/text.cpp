/*
 * Carries text across the Win32 boundary and turns error codes into Errors. Converting non-empty
 * text calls the system twice, first for the length, then to fill a string of that size. lastError
 * goes through winError to systemMessage, whose UTF-16 text comes back through toUtf8.
 */
#include "platform/win32/text.hpp"

#include <windows.h>

#include <system_error>

namespace zjo::platform::win32 {

std::string toUtf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

Result<std::wstring> toWide(std::string_view s) {
    // A NUL inside would end the string early for an API that takes terminated text.
    if (s.find('\0') != std::string_view::npos) return std::unexpected(winError(ERROR_INVALID_PARAMETER));
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::unexpected(lastError());
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string systemMessage(std::uint32_t code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER leaves the text in LocalAlloc memory, so the owner frees it
    // on return.
    const Local<wchar_t> owner(buf);
    std::string text;
    if (n != 0 && buf != nullptr) text = toUtf8(std::wstring_view(buf, n));
    return systemText(text, static_cast<int>(code));
}

Error winError(std::uint32_t code) {
    return Error(systemMessage(code), std::error_code(static_cast<int>(code), std::system_category()));
}

Error lastError() { return winError(GetLastError()); }

Error contextError(std::string_view context, std::uint32_t code) { return wrap(context, winError(code)); }

void freeLocal(void* p) { LocalFree(p); }

}  // namespace zjo::platform::win32
