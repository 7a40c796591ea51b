/*
 * Finds the client library of an installed WebView2 runtime through the registry and starts a
 * browser environment from it. DefaultRegistrations supplies the places to look, FindClientLibrary
 * tries them in order until one leads to an existing DLL, and StartRuntime loads that path and
 * calls its entry point. The functions keep no state between them: each result is handed on by the
 * caller, and the reason for a failure travels in *why.
 */
#if defined(_WIN32)

#include "app/webview2_loader.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include "platform/win/wide.h"

namespace app::wv2 {

namespace {

// A string value of a key, or nothing when the key, the value or its text is missing. The
// 32-bit view is where a per-machine runtime registers, whatever this build's bitness.
std::optional<std::wstring> regString(HKEY root, const std::wstring& subkey, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> out;
  DWORD bytes = 0;
  // The first query asks only for the size, in bytes and with the terminator. Values of 64 KiB or
  // more count as missing.
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
      bytes >= sizeof(wchar_t) && bytes < 65536) {
    std::wstring s(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, s.data(), &bytes) ==
        ERROR_SUCCESS) {
      // The size included the terminator: a 12-character text arrives as 26 bytes, or 13
      // characters. Left in, the null would sit in the middle of a path joined from this value.
      s.resize(wcsnlen(s.c_str(), s.size()));
      if (!s.empty()) out = std::move(s);
    }
  }
  RegCloseKey(key);
  return out;
}

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = path;
  // Needed whether or not the call succeeded; a null pointer is allowed.
  CoTaskMemFree(path);
  return out;
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A drive path (C:\...) or a share (\\server\...); a relative path would make LoadLibrary
// search, and load whatever it finds first.
bool absolute(const std::wstring& p) {
  // The slash is required because "C:name" is relative to the current folder of that drive.
  if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) {
    return true;
  }
  return p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\';
}

// Stops at three characters, so "C:\" keeps the slash that makes it a root.
std::wstring withoutTrailingSlash(std::wstring p) {
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return p;
}

std::wstring clientIn(const std::wstring& versionFolder, const wchar_t* arch) {
  return withoutTrailingSlash(versionFolder) + L"\\EBWebView\\" + arch +
         L"\\EmbeddedBrowserWebView.dll";
}

}  // namespace

std::vector<Registration> DefaultRegistrations() {
  const std::wstring base = L"Software\\Microsoft\\EdgeUpdate";
  const std::wstring app = L"\\Microsoft\\EdgeWebView\\Application";
  std::vector<Registration> regs;
  std::wstring machine = knownFolder(FOLDERID_ProgramFilesX86);
  std::wstring user = knownFolder(FOLDERID_LocalAppData);
  // An unknown folder leaves the install root empty, not a path that starts at "\Microsoft". The
  // entry still counts, since the EBWebView value can lead to the library without it.
  regs.push_back({HKEY_LOCAL_MACHINE, base, machine.empty() ? L"" : machine + app});
  regs.push_back({HKEY_CURRENT_USER, base, user.empty() ? L"" : user + app});
  return regs;
}

// Chosen by the architecture of this build, not of the machine, because a process can only load a
// DLL of its own kind.
const wchar_t* ClientArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return L"x64";
#else
  return L"x86";
#endif
}

// For "120.0.2210.91" the loop counts four parts and keeps 120 as the major number. "86.0.1" fails
// with three parts, and an empty text with none.
bool UsableVersion(const std::wstring& v) {
  int parts = 0;
  long major = -1;
  size_t i = 0;
  while (i < v.size()) {
    size_t start = i;
    long n = 0;
    while (i < v.size() && v[i] >= L'0' && v[i] <= L'9') {
      n = n * 10 + (v[i] - L'0');
      // Checked after each digit, so n stays far from overflowing a long, which has 32 bits on
      // Windows.
      if (n > 1000000) return false;
      i++;
    }
    if (i == start) return false;
    if (parts++ == 0) major = n;
    if (i == v.size()) break;
    // Steps over the dot and refuses a text that ends with it, such as "1.2.3.4.".
    if (v[i] != L'.' || ++i == v.size()) return false;
  }
  return parts == 4 && major >= kOldestRuntimeMajor;
}

std::optional<ClientLibrary> FindClientLibrary(const std::vector<Registration>& regs,
                                               const wchar_t* arch, std::string* why) {
  const std::wstring clients = std::wstring(L"\\Clients\\") + kRuntimeClientId;
  const std::wstring state = std::wstring(L"\\ClientState\\") + kRuntimeClientId;
  std::string seen;
  auto note = [&](const std::string& s) { seen += (seen.empty() ? "" : "; ") + s; };
  for (const auto& reg : regs) {
    const char* where = reg.root == HKEY_CURRENT_USER ? "per user" : "per machine";
    // This value names the folder directly, so no version check applies. If it leads nowhere, the
    // same registration is still tried through its version number below.
    if (auto folder = regString(reg.root, reg.keyBase + state, L"EBWebView")) {
      std::wstring dll = clientIn(*folder, arch);
      if (absolute(*folder) && isFile(dll)) return ClientLibrary{dll};
      note(std::string(where) + ": no client library at " + platform::win::Narrow(dll));
    }
    auto pv = regString(reg.root, reg.keyBase + clients, L"pv");
    if (!pv) {
      note(std::string(where) + ": not installed");
      continue;
    }
    if (!UsableVersion(*pv)) {
      note(std::string(where) + ": version " + platform::win::Narrow(*pv) + " not usable");
      continue;
    }
    if (reg.installRoot.empty()) continue;
    std::wstring dll = clientIn(reg.installRoot + L"\\" + *pv, arch);
    if (absolute(reg.installRoot) && isFile(dll)) return ClientLibrary{dll};
    note(std::string(where) + ": no client library at " + platform::win::Narrow(dll));
  }
  // Nothing was noted if the list was empty, or if a usable version had no install root to go with
  // it.
  if (why != nullptr) *why = seen.empty() ? "not installed" : seen;
  return std::nullopt;
}

HRESULT StartRuntime(const ClientLibrary& lib, const std::wstring& userDataDir,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                     std::string* why) {
  // The library's own dependencies sit beside it.
  HMODULE mod = LoadLibraryExW(lib.path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (mod == nullptr) {
    const DWORD code = GetLastError();  // before the conversion below can change it
    if (why != nullptr) {
      *why = "cannot load " + platform::win::Narrow(lib.path) + " (error " + std::to_string(code) +
             ")";
    }
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  FARPROC proc = GetProcAddress(mod, "CreateWebViewEnvironmentWithOptionsInternal");
  if (proc == nullptr) {
    // Unloaded only here, before its entry point has run; once that has been called, the library
    // stays loaded even if the call fails.
    FreeLibrary(mod);
    if (why != nullptr) *why = platform::win::Narrow(lib.path) + " has no environment entry point";
    return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  auto start = reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void (*)()>(proc));
  HRESULT hr = start(TRUE, 0, userDataDir.c_str(), nullptr, done);
  // Success here only means that the start was accepted; the environment or a later error reaches
  // done.
  if (FAILED(hr) && why != nullptr) {
    char code[16];
    snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    *why = "the runtime refused to start (" + std::string(code) + ")";
  }
  return hr;
}

}  // namespace app::wv2

#endif  // _WIN32
