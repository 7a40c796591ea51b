/*
 * Converts text between UTF-8 and UTF-16, words Windows error codes, and prepares paths for the
 * wide file functions. Error builds its message from Reason, which uses Narrow for the system's
 * own text; LongPath starts from Widen. Nothing here keeps state between calls.
 */
#include "platform/win/wide.h"

#include <fmt/format.h>

#include "platform/file.h"

namespace platform::win {

std::wstring Widen(std::string_view utf8) {
  // The Windows conversion treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted and a NUL inside the text survives: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string Reason(DWORD code) {
  // The errors a player meets most, worded as on Linux so messages and tests read the same.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return "the file is in use by another program";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_NOT_SAME_DEVICE:
      return "invalid cross-device link";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_INVALID_NAME:
      return "invalid file name";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "too many levels of symbolic links";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  // Windows allocates the text itself and stores its address in buf, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::string r;
  if (n > 0 && buf != nullptr) r = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // System texts end in a full stop and a line break: "Some text.\r\n" becomes "Some text", then
  // "some text" below.
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' ' || r.back() == '.'))
    r.pop_back();
  // Reached when Windows has no English text for the code.
  if (r.empty()) return fmt::format("windows error {}", code);
  if (r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

base::Error Error(std::string_view op, const std::string& path, DWORD code) {
  std::string msg = fmt::format("{} {}: {}", op, path, Reason(code));
  // Callers test for ErrNotExist rather than the wording: ERROR_INVALID_DRIVE reads the same but
  // does not carry it.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error(std::move(msg), ErrNotExist);
  }
  return base::Error(std::move(msg));
}

std::wstring LongPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  if (w.empty() || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  // Only a full path can take the prefix, which also turns off the parsing of "." and "..":
  // resolve the path first (which also turns slashes into backslashes).
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  // The measuring call counts the terminator, the filling call does not: "C:\a" gives 5, then 4. A
  // second result that does not fit means the full path grew in between, and the unresolved path
  // is returned.
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // A network path swaps its two leading backslashes for the UNC prefix: \\server\share becomes
  // \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

}  // namespace platform::win
