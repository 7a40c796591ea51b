// UTF-8 inside the program, UTF-16 at every Windows call: the conversions and the wording of
// Windows errors, shared by the files of platform/win.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::win {

// UTF-8 to UTF-16. Invalid UTF-8 becomes U+FFFD, as Windows' own conversion does.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);
// The same for a NUL-terminated text handed out by a Windows or COM call; null reads as empty.
inline std::string Narrow(const wchar_t* utf16) {
  return utf16 == nullptr ? std::string() : Narrow(std::wstring_view(utf16));
}

// The reason for a Windows error code in the launcher's wording: lower case, no final full
// stop. The common codes read as their POSIX counterparts do on Linux.
std::string Reason(DWORD code);
// "<op> <path>: <reason>"; carries base::ErrNotExist for a missing file or folder.
base::Error Error(std::string_view op, const std::string& path, DWORD code);

// A path for the wide file functions: backslashes, and the \\?\ prefix on an absolute path so
// that a deep client folder is not cut at 260 characters.
std::wstring LongPath(std::string_view utf8);

// Closes a kernel handle on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win
