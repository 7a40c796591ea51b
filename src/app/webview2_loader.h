// Finding and starting the installed WebView2 runtime without the SDK's loader library.
//
// The runtime registers itself with its updater, per machine (HKLM, 32-bit view) or per user
// (HKCU), under Software\Microsoft\EdgeUpdate and the runtime's client id: the ClientState key's
// value "EBWebView" names the folder of the installed version, the Clients key's value "pv" its
// version number, whose folder sits under the runtime's install root. That version folder holds
// the client library EBWebView\<arch>\EmbeddedBrowserWebView.dll, whose entry point
// CreateWebViewEnvironmentWithOptionsInternal starts the environment. Anything missing or odd
// along that chain means "no runtime": the caller then runs the console, so nothing here may
// crash or wait.
//
// Window thread only (the entry point wants a single-threaded COM apartment).
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "app/webview2_api.h"

namespace app::wv2 {

// The runtime's client id with its updater.
inline constexpr wchar_t kRuntimeClientId[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The oldest runtime that answers the 1.0 interfaces.
inline constexpr int kOldestRuntimeMajor = 86;

// One place the runtime may be registered.
struct Registration {
  HKEY root;                 // HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER
  std::wstring keyBase;      // the updater's key under root, normally Software\Microsoft\EdgeUpdate
  std::wstring installRoot;  // the folder that holds the version folders
};

// Per machine, then per user, as the SDK's loader looks.
std::vector<Registration> DefaultRegistrations();

// The client library's folder name for this build: x64, x86 or arm64.
const wchar_t* ClientArch();

// A version number the runtime may have: four numbers, the first at least kOldestRuntimeMajor.
bool UsableVersion(const std::wstring& version);

struct ClientLibrary {
  std::wstring path;  // absolute path of EmbeddedBrowserWebView.dll
};

// The client library of the first registration that leads to one, or nothing with *why saying
// what was missing.
std::optional<ClientLibrary> FindClientLibrary(const std::vector<Registration>& regs,
                                               const wchar_t* arch, std::string* why);

// Loads the library (kept loaded for the life of the process) and calls its entry point for
// the given user-data folder; done is invoked later, on this thread's message loop. A failure
// to load or call comes back at once, with *why set.
HRESULT StartRuntime(const ClientLibrary& lib, const std::wstring& userDataDir,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                     std::string* why);

}  // namespace app::wv2

#endif  // _WIN32
