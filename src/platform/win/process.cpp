// Starting programs on Windows: CreateProcessW with the C runtime's quoting, the shell's
// "runas" verb for the elevated start, and the desktop's shell (else ShellExecuteW) for
// addresses and folders.
#include "platform/win/process.h"

#include <windows.h>
// after windows.h
#include <exdisp.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <cstdlib>

#include "base/strings.h"
#include "platform/platform.h"
#include "platform/win/wide.h"
#include "base/scope.h"

namespace platform {
namespace win {

std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      // Backslashes before the closing quote are doubled so that it stays a quote.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(L' ');
    line += QuoteArg(Widen(a));
  }
  return line;
}

}  // namespace win

namespace {

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string backslashes(std::string s) {
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// An inheritable copy of a standard handle (or of the null device when there is none), for a
// child that shares or discards our streams.
win::Handle childStream(DWORD which, bool inherit) {
  HANDLE src = inherit ? GetStdHandle(which) : nullptr;
  HANDLE out = nullptr;
  if (src != nullptr && src != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &out, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return win::Handle(out);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                 nullptr));
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return std::string(name);
  std::wstring wname = win::Widen(name);
  std::vector<std::wstring> exts = {L""};
  // Like the shell: a bare name is tried with each of PATHEXT's extensions.
  const wchar_t* pathext = _wgetenv(L"PATHEXT");
  std::string pe = pathext != nullptr ? win::Narrow(pathext) : ".COM;.EXE;.BAT;.CMD";
  if (name.find('.') == std::string_view::npos) {
    exts.clear();
    for (const auto& e : base::Split(pe, ';')) {
      if (!e.empty()) exts.push_back(win::Widen(e));
    }
  }
  const wchar_t* path = _wgetenv(L"PATH");
  if (path == nullptr) return "";
  for (const auto& dir : base::Split(win::Narrow(path), ';')) {
    if (dir.empty()) continue;
    std::wstring base = win::Widen(dir);
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    for (const auto& e : exts) {
      std::wstring cand = base + wname + e;
      if (isFile(cand)) return win::Narrow(cand);
    }
  }
  return "";
}

base::Status StartProcess(const std::vector<std::string>& args, const ProcessOptions& opts) {
  if (args.empty()) return base::Fail("start: no program");
  std::string prog = LookPath(args[0]);
  if (prog.empty()) return base::Failf("start {}: executable file not found in %PATH%", args[0]);

  // The program is named outright, so CreateProcessW does no search of its own (which would
  // look in the current folder first).
  std::wstring app = win::Widen(backslashes(prog));
  std::vector<std::string> argv = args;
  argv[0] = backslashes(prog);
  std::wstring line = win::CommandLine(argv);
  std::wstring dir = win::Widen(backslashes(opts.dir));

  win::Handle in = childStream(STD_INPUT_HANDLE, opts.inheritStdio);
  win::Handle out = childStream(STD_OUTPUT_HANDLE, opts.inheritStdio);
  win::Handle err = childStream(STD_ERROR_HANDLE, opts.inheritStdio);
  // Exactly these three handles are inherited, never whatever else happens to be inheritable.
  HANDLE list[3];
  DWORD n = 0;
  for (const auto* h : {&in, &out, &err}) {
    if (*h) list[n++] = h->get();
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return base::Fail(win::Error("start", prog, GetLastError()));
  }
  base::ScopeExit deleteAttrs{[&] { DeleteProcThreadAttributeList(attrs); }};
  if (n > 0 && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                          n * sizeof(HANDLE), nullptr, nullptr)) {
    return base::Fail(win::Error("start", prog, GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;
  // A child that does not share our streams gets its own process group, so a Ctrl+C in the
  // launcher's console does not reach the game.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!opts.inheritStdio) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, n > 0, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return base::Fail(win::Error("start", prog, GetLastError()));
  }
  // Not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

base::Status StartElevated(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& dir) {
  std::wstring file = win::Widen(backslashes(exe));
  std::wstring folder = win::Widen(backslashes(dir));
  std::wstring params = win::CommandLine(args);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.empty() ? nullptr : params.c_str();
  sei.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&sei) || reinterpret_cast<INT_PTR>(sei.hInstApp) <= 32) {
    return base::Fail("ShellExecute runas failed");
  }
  return {};
}

namespace {

// Whether a process runs with administrator rights; false when that cannot be told.
bool elevated(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  win::Handle owned(token);
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  return GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
}

// Whether the process behind a window runs with administrator rights.
bool windowElevated(HWND window) {
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) return false;
  win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return process && elevated(process.get());
}

// Holds one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() { return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Asks Explorer's desktop to open target. What it starts (the browser, a folder window) then
// runs as the signed-in user, as a double click would, and not with this process's
// administrator rights: a browser started elevated would keep the player's sign-in and every
// page after it elevated. The way there is the desktop's shell view, whose Application object
// offers ShellExecute in Explorer's own process.
bool openThroughDesktop(const std::wstring& target) {
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  base::ScopeExit uninit{[&] {
    if (SUCCEEDED(init)) CoUninitialize();
  }};
  Com<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              windows.putVoid()))) {
    return false;
  }
  VARIANT none;
  VariantInit(&none);
  LONG hwnd = 0;
  Com<IDispatch> desktop;
  if (windows->FindWindowSW(&none, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put()) !=
          S_OK ||
      !desktop) {
    return false;
  }
  // A shell with administrator rights of its own (UAC switched off, or Wine) would pass them on
  // to the browser all the same: starting it here is as good and needs no round trip.
  if (windowElevated(reinterpret_cast<HWND>(static_cast<LONG_PTR>(hwnd)))) return false;
  Com<IServiceProvider> services;
  Com<IShellBrowser> browser;
  Com<IShellView> view;
  Com<IDispatch> background;
  Com<IShellFolderViewDual> folderView;
  Com<IDispatch> application;
  Com<IShellDispatch2> shell;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, services.putVoid())) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid())) ||
      FAILED(browser->QueryActiveShellView(view.put())) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid())) ||
      FAILED(background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid())) ||
      FAILED(folderView->get_Application(application.put())) || !application ||
      FAILED(application->QueryInterface(IID_IShellDispatch2, shell.putVoid()))) {
    return false;
  }
  BSTR file = SysAllocString(target.c_str());
  BSTR verb = SysAllocString(L"open");
  base::ScopeExit freeStrings{[&] {
    SysFreeString(file);
    SysFreeString(verb);
  }};
  if (file == nullptr || verb == nullptr) return false;
  VARIANT operation, show;
  VariantInit(&operation);
  operation.vt = VT_BSTR;
  operation.bstrVal = verb;
  VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  return SUCCEEDED(shell->ShellExecute(file, none, none, operation, show));
}

}  // namespace

base::Status OpenWithDefault(const std::string& target) {
  // A folder goes to Explorer in Windows' own spelling; an address is passed unchanged.
  bool address = target.find("://") != std::string::npos;
  std::wstring t = win::Widen(address ? target : backslashes(target));
  if (elevated(GetCurrentProcess()) && openThroughDesktop(t)) return {};
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", t.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return base::Failf("open {}: the shell has no program for it", target);
  return {};
}

}  // namespace platform
