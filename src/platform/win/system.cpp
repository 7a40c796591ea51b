// The system's answers on Windows: paths, language, host name, free space and message boxes.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
#include <ws2tcpip.h>
// after windows.h
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <mutex>

#include "platform/platform.h"
#include "platform/win/wide.h"

namespace platform {
namespace {

std::mutex g_mu;
std::function<bool(const std::string&, const std::string&)> g_messageBox;

// The console's output code page before this program switched it to UTF-8; 0 while unchanged.
// The console is shared with the shell that started the program, and keeps its code page after
// the program ends.
std::atomic<UINT> g_consoleCP{0};
bool g_inputHandedOver = false;

BOOL WINAPI onConsoleEvent(DWORD) {
  // Ctrl+C or a closed console window ends the program without its exit handlers.
  EndProgram();
  return FALSE;
}

void useUTF8Console() {
  // The console shows our UTF-8 as UTF-8, so Korean and Arabic names print as they are.
  UINT before = GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8 || g_consoleCP.load() != 0) return;
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  g_consoleCP = before;
  static bool once = [] {
    std::atexit(EndProgram);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return true;
  }();
  (void)once;
}

// A stream that the parent handed over: a redirect, a pipe or its console.
bool handedOver(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points a C stream and the matching standard handle (which a started program inherits) at
// the console.
void toConsole(FILE* stream, DWORD which) {
  if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

// A caption or text holding a NUL has no UTF-16 form for MessageBoxW; it goes as a null pointer.
std::optional<std::wstring> boxText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return win::Widen(s);
}

}  // namespace

std::vector<std::string> StartProgram(int argc, char** argv) {
  g_inputHandedOver = handedOver(STD_INPUT_HANDLE);
  useUTF8Console();
  // argv is in the ANSI code page, which is UTF-8 only where Windows honours the manifest's
  // setting; the UTF-16 command line is right everywhere.
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(win::Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

void EndProgram() {
  if (UINT cp = g_consoleCP.exchange(0); cp != 0) SetConsoleOutputCP(cp);
}

void UseParentConsole() {
  const bool out = handedOver(STD_OUTPUT_HANDLE), err = handedOver(STD_ERROR_HANDLE);
  if (out && err) return;
  if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::fflush(nullptr);
  if (!out) toConsole(stdout, STD_OUTPUT_HANDLE);
  if (!err) toConsole(stderr, STD_ERROR_HANDLE);
  useUTF8Console();
}

bool InputHandedOver() { return g_inputHandedOver; }

std::string_view ExecutablePlatform() { return "windows-x64"; }

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win::Error("GetModuleFileName", "", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      std::string p = win::Narrow(buf);
      // Our own paths never carry the long-path prefix; the file layer adds it where needed.
      if (p.starts_with("\\\\?\\")) p.erase(0, 4);
      return p;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string UserDefaultUILanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ARABIC ? "ar" : "en";
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  std::string t = n > 0 && n <= MAX_PATH + 1 ? win::Narrow(std::wstring_view(buf, n)) : "";
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t.empty() ? "C:\\Windows\\Temp" : t;
}

base::Result<std::string> RoamingDir() {
  // The folder %APPDATA% names, as the player's other programs find it; the shell's answer when
  // the variable is missing.
  wchar_t env[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", env, 32768);
  if (n > 0 && n < 32768) return win::Narrow(std::wstring_view(env, n));
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path != nullptr ? win::Narrow(path) : "";
  CoTaskMemFree(path);
  if (out.empty()) return base::Fail("the roaming application data folder is not known");
  return out;
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = 256;
    if (!GetComputerNameW(buf, &n)) return "";
  }
  return win::Narrow(std::wstring_view(buf, n));
}

bool MessageBox(const std::string& caption, const std::string& text) {
  std::function<bool(const std::string&, const std::string&)> h;
  {
    std::lock_guard lk(g_mu);
    h = g_messageBox;
  }
  if (h) return h(caption, text);
  auto c = boxText(caption), t = boxText(text);
  // A box that was shown answers with the button pressed (IDOK). Failure is 0 on Windows; Wine
  // without a display answers -1 at once, and that box was never seen either.
  return MessageBoxW(nullptr, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr,
                     MB_OK | MB_ICONERROR) > 0;
}

void SetMessageBoxHandler(std::function<bool(const std::string&, const std::string&)> handler) {
  std::lock_guard lk(g_mu);
  g_messageBox = std::move(handler);
}

base::Result<uint64_t> DiskFree(const std::string& path) {
  ULARGE_INTEGER avail{};
  // The long form, with a trailing separator: the call wants a folder.
  std::wstring w = win::LongPath(path);
  if (!w.empty() && w.back() != L'\\') w.push_back(L'\\');
  if (!GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) {
    return base::Fail(win::Error("GetDiskFreeSpaceEx", path, GetLastError()));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

std::vector<uint8_t> ParseIPAddress(const std::string& text) {
  unsigned char a[16];
  std::wstring w = win::Widen(text);
  if (InetPtonW(AF_INET, w.c_str(), a) == 1) return {a, a + 4};
  if (InetPtonW(AF_INET6, w.c_str(), a) == 1) return {a, a + 16};
  return {};
}

int32_t LocalOffsetMinutes(int64_t t) {
  // The CRT has no tm_gmtoff: the UTC wall-clock time read as local time lies offset seconds
  // early.
  std::time_t at = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&at, &local);
  std::tm utc{};
  gmtime_r(&at, &utc);
  utc.tm_isdst = local.tm_isdst;
  return static_cast<int32_t>((at - std::mktime(&utc)) / 60);
}

void* Module::Symbol(const char* name) const {
  return h_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h_), name)) : nullptr;
}

base::Result<Module> LoadModule(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  HMODULE h = LoadLibraryW(win::Widen(p).c_str());
  if (h == nullptr) return base::Fail(win::Error("load", path, GetLastError()));
  Module m;
  m.h_ = h;
  return m;
}

}  // namespace platform
