// What every file of the Win32 layer shares: UTF-8 to UTF-16 and back, a
// Win32 error code as an Error with the system's message, and an owner for
// the kernel's handles and memory that closes them on every way out.
// Windows build only; the Windows types stay in the .cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zjo::platform::win32 {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view w);
// UTF-8 to UTF-16; text that is not UTF-8, or holds a NUL, cannot be passed.
Result<std::wstring> toWide(std::string_view s);

// The system's message for a Win32 error code, in this project's form.
std::string systemMessage(std::uint32_t code);
Error winError(std::uint32_t code);
// winError of GetLastError().
Error lastError();
// "context: message".
Error contextError(std::string_view context, std::uint32_t code);

// A move-only owner of one handle. Traits gives the handle's type, the value
// that stands for none and the call that closes it:
//   struct Traits { using type = ...; static type none(); static void close(type); };
template <class Traits>
class Unique {
public:
    using type = typename Traits::type;

    Unique() = default;
    explicit Unique(type h) : h_(h) {}
    Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, Traits::none())) {}
    Unique& operator=(Unique&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, Traits::none());
        }
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    type get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::none(); }
    void reset() {
        if (h_ != Traits::none()) Traits::close(std::exchange(h_, Traits::none()));
    }

private:
    type h_ = Traits::none();
};

// LocalFree, for the memory the system hands out with LocalAlloc.
void freeLocal(void* p);

template <class T>
struct LocalTraits {
    using type = T*;
    static T* none() { return nullptr; }
    static void close(T* p) { freeLocal(p); }
};
template <class T>
using Local = Unique<LocalTraits<T>>;

}  // namespace zjo::platform::win32
