// The launcher window on Windows: a top-level window that hosts a WebView2 controller filling
// its client area. See webview_win.h.
//
// Start: COM as a single-threaded apartment, a hidden window, then the runtime's environment
// and the web view controller, both of which answer through this thread's message loop. The
// loop is pumped here until the controller is there or the start limit runs out, so a runtime
// that never answers costs a bounded wait and then the console, not a hung launcher.
//
// Page calls arrive as web messages (webview2_bridge.h) and are answered from inside the
// message handler, one at a time on the window thread, in the order the page made them.
//
// Dispatch feeds a locked queue that a posted window message drains. The queue is shared with
// the drain and knows the window it posts to, so a dispatch racing the view's destruction
// touches nothing that is gone and posts nowhere once the window is.
#if defined(_WIN32)

#include "app/webview_win.h"

#include <windows.h>
#include <dwmapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/webview2_api.h"
#include "app/webview2_bridge.h"
#include "app/webview2_loader.h"
#include "platform/win/wide.h"

namespace app {
namespace {

using namespace wv2;
using platform::win::Narrow;
using platform::win::Widen;
using Clock = std::chrono::steady_clock;

constexpr char kNoRuntime[] = "webview2 runtime not available";
constexpr wchar_t kWindowClass[] = L"ZorvaROLauncherWindow";
constexpr UINT kDispatchMessage = WM_APP + 0x21;
// How long a navigation waits for the bridge's scripts to be in place before it goes anyway.
constexpr UINT_PTR kHeldNavigationTimer = 1;
constexpr UINT kHeldNavigationMs = 5000;
constexpr int kIconResource = 2;
// How often the page may lose its renderer before the window gives up on it.
constexpr int kMaxWebProcessRestarts = 3;
// A drain runs queued work for at most this long, then lets the loop paint and take input.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);

// DwmSetWindowAttribute attributes and values; older SDK headers lack the names.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr DWORD kDwmWindowCornerPreference = 33;
constexpr DWORD kDwmBorderColor = 34;
constexpr DWORD kDwmCornerRound = 2;
constexpr DWORD kDwmColorNone = 0xFFFFFFFE;

constexpr GUID kIIDUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The launcher window that is open, for message boxes that name no owner.
std::atomic<HWND> gLiveWindow{nullptr};

// The scale of the monitor a window is on, in dots per inch (96 is 100 %). The launcher is
// per-monitor aware (its manifest says so), so window sizes are in physical pixels while
// WebView2 lays the page out in CSS pixels at the monitor's scale: the window's size is the
// theme's times this over 96. The newer calls are looked up by name: Wine and older Windows
// versions lack some of them.
UINT dpiOf(HWND h) {
  using ForWindow = UINT(WINAPI*)(HWND);
  static const auto forWindow = reinterpret_cast<ForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (forWindow != nullptr && h != nullptr) {
    if (UINT d = forWindow(h); d > 0) return d;
  }
  using ForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const auto forMonitor = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<ForMonitor>(
                        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 0, y = 0;
  if (forMonitor != nullptr &&
      SUCCEEDED(
          forMonitor(MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), 0 /* effective */, &x, &y)) &&
      x > 0) {
    return x;
  }
  HDC dc = GetDC(nullptr);
  int d = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(nullptr, dc);
  return d > 0 ? static_cast<UINT>(d) : USER_DEFAULT_SCREEN_DPI;
}

int scaled(int css, UINT dpi) {
  return MulDiv(css, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The work area (the monitor less the task bar and docked bars) of the monitor the window is on,
// or of the primary monitor before there is a window.
ScreenRect workArea(HWND h) {
  HMONITOR mon = h != nullptr ? MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY)
                              : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT r{};
  if (mon != nullptr && GetMonitorInfoW(mon, &info)) {
    r = info.rcWork;
  } else if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) {
    r = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Centred in that work area and no larger than it (physical pixels).
ScreenRect placed(HWND h, int width, int height) { return PlaceWindow(workArea(h), width, height); }

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

// A handler object for one of the runtime's callback interfaces, calling fn. Exceptions stop
// here: they must not unwind through the runtime's frames.
template <class I, class... A>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, kIIDUnknown) || IsEqualGUID(riid, I::iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_ ? fn_(args...) : S_OK;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> fn_;
};

template <class I, class... A>
ComRef<I> callback(std::function<HRESULT(A...)> fn) {
  return ComRef<I>(new Callback<I, A...>(std::move(fn)));
}

using EnvironmentDone = std::function<HRESULT(HRESULT, ICoreWebView2Environment*)>;
using ControllerDone = std::function<HRESULT(HRESULT, ICoreWebView2Controller*)>;
using ScriptDone = std::function<HRESULT(HRESULT, LPCWSTR)>;

struct DispatchQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  HWND hwnd = nullptr;  // where drains are posted; null once the window is gone
  bool posted = false;  // a drain message is on its way
  bool closed = false;
};

// What the asynchronous start has produced so far. Shared with the runtime's callbacks, which
// may come after the view gave up waiting for them.
struct Startup {
  bool finished = false;
  bool abandoned = false;
  std::string failure;
  ComRef<ICoreWebView2Environment> env;
  ComRef<ICoreWebView2Controller> controller;
};

class Win32WebView final : public WebView {
 public:
  Win32WebView()
      : queue_(std::make_shared<DispatchQueue>()), alive_(std::make_shared<bool>(true)) {}
  ~Win32WebView() override { Destroy(); }

  bool open(const ViewOptions& o, const Win32EnvironmentStart& start,
            std::chrono::milliseconds limit, std::string* err);

  void Bind(const std::string& name, Binding fn) override;
  void Dispatch(std::function<void()> fn) override;
  void Eval(const std::string& script) override;
  void Navigate(const std::string& url) override;
  RunEnd Run() override;
  void Terminate() override;
  void Destroy() override;
  void Drag() override;
  void Minimize() override;
  uintptr_t Handle() override { return reinterpret_cast<uintptr_t>(hwnd_); }
  bool Snapshot(const std::string&) override { return false; }

 private:
  static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  std::optional<LRESULT> handle(UINT msg, WPARAM wp, LPARAM lp);
  static void drain(const std::shared_ptr<DispatchQueue>& q);

  bool createWindow(const ViewOptions& o);
  bool attach(ComRef<ICoreWebView2Controller> controller, const ViewOptions& o);
  void makeFrameless(int width, int height);
  void fitToClient();
  void focusView();
  void navigateNow(const std::string& url);
  void scriptAdded();
  void onMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  void onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  void onProcessFailed(ProcessFailedKind kind);
  void quit(RunEnd::Kind kind, std::string why);

  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<bool> alive_;  // false once destroyed; checked by the runtime's callbacks
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  bool comStarted_ = false;
  ComRef<ICoreWebView2Environment> env_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> view_;
  ComRef<ICoreWebView2ExecuteScriptCompletedHandler> scriptRan_;
  std::map<std::string, Binding> bindings_;
  // Bridge scripts the runtime has not confirmed yet; a navigation waits for them, or else
  // the first page could load without its functions.
  int scriptsInFlight_ = 0;
  std::optional<std::string> heldNavigation_;
  bool running_ = false;
  bool destroyed_ = false;
  bool loaded_ = false;  // a page finished loading
  int restarts_ = 0;
  RunEnd end_;
  // The launcher page as the runtime spells it: taken from the navigation Navigate starts.
  std::string page_;
  bool ownNavigation_ = false;
  std::function<void(const std::string&)> openLink_;
};

bool Win32WebView::open(const ViewOptions& o, const Win32EnvironmentStart& start,
                        std::chrono::milliseconds limit, std::string* err) {
  auto fail = [&](const std::string& why) {
    *err = std::string(kNoRuntime) + ": " + why;
    return false;
  };
  thread_ = GetCurrentThreadId();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return fail("COM cannot start on the window thread (" + hex(hr) + ")");
  comStarted_ = true;
  if (!createWindow(o)) {
    return fail("cannot create the window (error " + std::to_string(GetLastError()) + ")");
  }

  auto st = std::make_shared<Startup>();
  auto controllerDone = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      ControllerDone([st](HRESULT result, ICoreWebView2Controller* c) -> HRESULT {
        if (st->abandoned) {
          if (c != nullptr) c->Close();  // too late: nobody will show it
          return S_OK;
        }
        if (st->finished) return S_OK;
        st->finished = true;
        if (FAILED(result) || c == nullptr) {
          st->failure = "the web view could not be created (" + hex(result) + ")";
        } else {
          st->controller = ComRef<ICoreWebView2Controller>::share(c);
        }
        return S_OK;
      }));
  HWND parent = hwnd_;
  auto envDone =
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(EnvironmentDone(
          [st, parent, controllerDone](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
            if (st->abandoned || st->finished) return S_OK;
            if (FAILED(result) || env == nullptr) {
              st->finished = true;
              st->failure = "the runtime did not start (" + hex(result) + ")";
              return S_OK;
            }
            st->env = ComRef<ICoreWebView2Environment>::share(env);
            HRESULT hr = env->CreateCoreWebView2Controller(parent, controllerDone.get());
            if (FAILED(hr) && !st->finished) {
              st->finished = true;
              st->failure = "the web view could not be created (" + hex(hr) + ")";
            }
            return S_OK;
          }));

  std::string why;
  hr = start(Widen(o.userDataDir), envDone.get(), &why);
  if (FAILED(hr)) {
    st->abandoned = true;
    return fail(why.empty() ? "the runtime did not start (" + hex(hr) + ")" : why);
  }

  // The runtime answers through this thread's messages: pump them until it has, or until the
  // limit. The window is still hidden, so nothing else can happen meanwhile.
  const auto deadline = Clock::now() + limit;
  bool interrupted = false;
  while (!st->finished && !interrupted && hwnd_ != nullptr) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()) + 1, QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG m;
    while (!interrupted && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        interrupted = true;
        break;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  if (!st->finished || !st->controller) {
    st->abandoned = true;
    if (st->finished) return fail(st->failure);
    if (interrupted || hwnd_ == nullptr) return fail("the start was interrupted");
    return fail("the runtime did not start within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s");
  }
  env_ = std::move(st->env);
  if (!attach(std::move(st->controller), o)) return fail("the web view did not answer");
  return true;
}

bool Win32WebView::createWindow(const ViewOptions& o) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  static const bool registered = [inst] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    // The executable's own icon; a build without one gets the system's default.
    wc.hIcon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return false;
  // The primary monitor's scale decides the size before the window exists; once it does, its
  // own monitor's scale is the one that counts.
  UINT dpi = dpiOf(nullptr);
  ScreenRect at = placed(nullptr, scaled(o.width, dpi), scaled(o.height, dpi));
  HWND h = CreateWindowExW(0, kWindowClass, Widen(o.title).c_str(), WS_OVERLAPPEDWINDOW, at.x, at.y,
                           at.width, at.height, nullptr, nullptr, inst, this);
  if (h == nullptr) return false;
  if (UINT own = dpiOf(h); own != dpi) {
    dpi = own;
    at = placed(h, scaled(o.width, dpi), scaled(o.height, dpi));
    SetWindowPos(h, nullptr, at.x, at.y, at.width, at.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  std::lock_guard lock(queue_->mu);
  queue_->hwnd = h;
  return true;
}

bool Win32WebView::attach(ComRef<ICoreWebView2Controller> controller, const ViewOptions& o) {
  controller_ = std::move(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) return false;
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }

  auto alive = alive_;
  EventRegistrationToken token{};
  view_->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*)>(
              [this, alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                if (*alive && a != nullptr) onMessage(a);
                return S_OK;
              }))
          .get(),
      &token);
  view_->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*)>(
              [this, alive](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) {
                BOOL ok = FALSE;
                if (*alive && a != nullptr && SUCCEEDED(a->get_IsSuccess(&ok)) && ok) {
                  loaded_ = true;
                }
                return S_OK;
              }))
          .get(),
      &token);
  view_->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*)>(
              [this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                ProcessFailedKind kind{};
                if (*alive && a != nullptr && SUCCEEDED(a->get_ProcessFailedKind(&kind))) {
                  onProcessFailed(kind);
                }
                return S_OK;
              }))
          .get(),
      &token);
  // Only the launcher page is ever shown: a file dropped on the window or a link followed would
  // replace it, with the host functions still bound and no way back.
  openLink_ = o.openLink;
  view_->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)>(
              [this, alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
                if (*alive && a != nullptr) onNavigationStarting(a);
                return S_OK;
              }))
          .get(),
      &token);
  // No second window either; a web link opens in the player's browser.
  view_->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)>(
              [this, alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
                if (a == nullptr) return S_OK;
                a->put_Handled(TRUE);
                LPWSTR raw = nullptr;
                std::string uri;
                if (SUCCEEDED(a->get_Uri(&raw))) uri = Narrow(raw);
                CoTaskMemFree(raw);
                if (*alive && openLink_ &&
                    DecideNavigation("", uri) == NavigationAction::kOpenInBrowser) {
                  openLink_(uri);
                }
                return S_OK;
              }))
          .get(),
      &token);
  scriptRan_ = callback<ICoreWebView2ExecuteScriptCompletedHandler>(
      ScriptDone([](HRESULT, LPCWSTR) { return S_OK; }));

  fitToClient();
  controller_->put_IsVisible(TRUE);
  if (o.frameless) {
    const UINT dpi = dpiOf(hwnd_);
    makeFrameless(scaled(o.width, dpi), scaled(o.height, dpi));
  } else {
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd_);
  }
  focusView();
  gLiveWindow = hwnd_;
  return true;
}

// The page draws its own title strip: no caption or sizing border, but the system menu and
// minimising from the task bar stay. width and height are physical pixels (already scaled).
void Win32WebView::makeFrameless(int width, int height) {
  LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME);
  style |=
      static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX);
  SetWindowLongPtrW(hwnd_, GWL_STYLE, style);
  // Older Windows versions refuse the attributes they do not know; that is fine.
  DWORD corner = kDwmCornerRound, border = kDwmColorNone, dark = 1;
  DwmSetWindowAttribute(hwnd_, kDwmWindowCornerPreference, &corner, sizeof corner);
  DwmSetWindowAttribute(hwnd_, kDwmBorderColor, &border, sizeof border);
  DwmSetWindowAttribute(hwnd_, kDwmUseImmersiveDarkMode, &dark, sizeof dark);
  const ScreenRect at = placed(hwnd_, width, height);
  SetWindowPos(hwnd_, nullptr, at.x, at.y, at.width, at.height,
               SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
  SetForegroundWindow(hwnd_);
}

void Win32WebView::fitToClient() {
  if (!controller_ || hwnd_ == nullptr) return;
  RECT r{};
  GetClientRect(hwnd_, &r);
  controller_->put_Bounds(r);
}

void Win32WebView::focusView() {
  if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
}

LRESULT CALLBACK Win32WebView::wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32WebView*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = h;
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32WebView*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
  if (self != nullptr) {
    if (msg == kDispatchMessage) {
      // The queued work may let go of the view itself: hold only the queue.
      auto q = self->queue_;
      drain(q);
      return 0;
    }
    if (auto r = self->handle(msg, wp, lp)) return *r;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

std::optional<LRESULT> Win32WebView::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: Windows suggests the same CSS size at the new
      // scale, where the pointer is; the page keeps its layout.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      if (r != nullptr && hwnd_ != nullptr) {
        SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    }
    case WM_SIZE:
      if (controller_) {
        // A minimised window's page needs no painting.
        controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wp != SIZE_MINIMIZED) fitToClient();
      }
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return std::nullopt;
    case WM_SETFOCUS:
      focusView();
      return 0;
    case WM_TIMER:
      if (wp == kHeldNavigationTimer) {
        KillTimer(hwnd_, kHeldNavigationTimer);
        scriptsInFlight_ = 0;
        if (auto url = std::exchange(heldNavigation_, std::nullopt)) navigateNow(*url);
        return 0;
      }
      return std::nullopt;
    case WM_DESTROY: {
      {
        std::lock_guard lock(queue_->mu);
        queue_->hwnd = nullptr;
      }
      HWND self = hwnd_;
      gLiveWindow.compare_exchange_strong(self, nullptr);
      hwnd_ = nullptr;
      if (controller_) controller_->Close();
      Terminate();
      return 0;
    }
    default:
      return std::nullopt;
  }
}

void Win32WebView::Bind(const std::string& name, Binding fn) {
  if (!bridge::ValidName(name)) return;  // names are written into script as they are
  bindings_[name] = std::move(fn);
  if (!view_) return;
  auto alive = alive_;
  auto counted = std::make_shared<bool>(false);
  auto done = [this, alive, counted] {
    if (*alive && !std::exchange(*counted, true)) scriptAdded();
  };
  scriptsInFlight_++;
  HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(
      Widen(bridge::FunctionScript(name)).c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          ScriptDone([done](HRESULT, LPCWSTR) {
            done();
            return S_OK;
          }))
          .get());
  if (FAILED(hr)) done();
}

void Win32WebView::scriptAdded() {
  if (scriptsInFlight_ > 0) scriptsInFlight_--;
  if (scriptsInFlight_ > 0 || !heldNavigation_) return;
  if (hwnd_ != nullptr) KillTimer(hwnd_, kHeldNavigationTimer);
  navigateNow(*std::exchange(heldNavigation_, std::nullopt));
}

void Win32WebView::Navigate(const std::string& url) {
  if (!view_) return;
  if (scriptsInFlight_ > 0) {
    heldNavigation_ = url;
    if (hwnd_ != nullptr) SetTimer(hwnd_, kHeldNavigationTimer, kHeldNavigationMs, nullptr);
    return;
  }
  navigateNow(url);
}

void Win32WebView::navigateNow(const std::string& url) {
  if (!view_) return;
  ownNavigation_ = true;
  view_->Navigate(Widen(url).c_str());
}

void Win32WebView::onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  std::string uri;
  if (SUCCEEDED(args->get_Uri(&raw))) uri = Narrow(raw);
  CoTaskMemFree(raw);
  NavigationAction what;
  if (std::exchange(ownNavigation_, false)) {
    page_ = uri;
    what = NavigationAction::kAllow;
  } else {
    what = DecideNavigation(page_, uri);
  }
  if (what == NavigationAction::kAllow) return;
  args->put_Cancel(TRUE);
  if (what == NavigationAction::kOpenInBrowser && openLink_) openLink_(uri);
}

void Win32WebView::onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto alive = alive_;
  LPWSTR raw = nullptr;
  std::string source;
  if (SUCCEEDED(args->get_Source(&raw))) source = Narrow(raw);
  CoTaskMemFree(raw);
  // Only the launcher's own page may call the host, whatever else the view ends up showing.
  if (!bridge::TrustedSource(source)) return;
  raw = nullptr;
  std::string message;
  if (SUCCEEDED(args->get_WebMessageAsJson(&raw))) message = Narrow(raw);
  CoTaskMemFree(raw);
  auto call = bridge::ParseCall(message);
  if (!call) return;

  CallResult r;
  if (!call->error.empty()) {
    r = {false, call->error};
  } else if (auto it = bindings_.find(call->name); it == bindings_.end()) {
    r = {false, "no host function " + call->name};
  } else {
    Binding fn = it->second;
    try {
      r = fn(call->argsJSON);
    } catch (...) {
      r = {false, "host function " + call->name + " failed"};
    }
  }
  if (!*alive || !view_) return;  // the call closed the view
  view_->ExecuteScript(Widen(bridge::SettleScript(*call, r)).c_str(), scriptRan_.get());
}

// A renderer that dies is replaced by reloading the page; one that dies before the page ever
// loaded, or keeps dying, or a browser process that is gone, ends the loop with a reason
// instead of leaving a dead window.
void Win32WebView::onProcessFailed(ProcessFailedKind kind) {
  switch (kind) {
    case kBrowserProcessExited:
      if (!loaded_) {
        quit(RunEnd::kNoStart, "web process could not start (browser process exited)");
      } else {
        quit(RunEnd::kWebFailed, "browser process exited");
      }
      return;
    case kRenderProcessExited:
      if (!loaded_) {
        quit(RunEnd::kNoStart, "web process could not start (crashed)");
        return;
      }
      if (++restarts_ > kMaxWebProcessRestarts) {
        quit(RunEnd::kWebFailed, "web process crashed repeatedly");
        return;
      }
      std::fputs("web process crashed; reloading the page\n", stderr);
      if (view_) view_->Reload();
      return;
    default:
      return;  // unresponsive: it may still recover
  }
}

void Win32WebView::quit(RunEnd::Kind kind, std::string why) {
  if (end_.kind == RunEnd::kClosed) end_ = RunEnd{kind, std::move(why)};
  Terminate();
}

void Win32WebView::Dispatch(std::function<void()> fn) {
  std::lock_guard lock(queue_->mu);
  if (queue_->closed || queue_->hwnd == nullptr) return;
  queue_->items.push_back(std::move(fn));
  if (queue_->posted) return;
  queue_->posted = PostMessageW(queue_->hwnd, kDispatchMessage, 0, 0) != 0;
}

void Win32WebView::drain(const std::shared_ptr<DispatchQueue>& q) {
  const auto until = Clock::now() + kDrainBudget;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q->mu);
      if (q->closed || q->items.empty()) {
        q->posted = false;
        return;
      }
      fn = std::move(q->items.front());
      q->items.pop_front();
    }
    fn();
    fn = nullptr;  // whatever it held goes before the lock is taken again
    if (Clock::now() >= until) {
      std::lock_guard lock(q->mu);
      if (q->closed || q->items.empty() || q->hwnd == nullptr) {
        q->posted = false;
      } else {
        q->posted = PostMessageW(q->hwnd, kDispatchMessage, 0, 0) != 0;
      }
      return;
    }
  }
}

void Win32WebView::Eval(const std::string& script) {
  if (view_) view_->ExecuteScript(Widen(script).c_str(), scriptRan_.get());
}

RunEnd Win32WebView::Run() {
  if (hwnd_ == nullptr || destroyed_) return end_;
  running_ = true;
  MSG m;
  while (running_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  running_ = false;
  return end_;
}

// Always runs on the window thread, inside the loop (a dispatched function, a page call or a
// window message), so the loop sees the flag as soon as that returns.
void Win32WebView::Terminate() { running_ = false; }

void Win32WebView::Destroy() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    queue_->hwnd = nullptr;
    dropped.swap(queue_->items);
  }
  dropped.clear();  // outside the lock: what they hold may dispatch on its way out
  // The last owner may let go on a background task; the window and COM belong to the window
  // thread, and the process is ending by then anyway.
  if (destroyed_ || thread_ == 0 || GetCurrentThreadId() != thread_) return;
  destroyed_ = true;
  *alive_ = false;
  if (controller_) controller_->Close();
  scriptRan_.reset();
  view_.reset();
  controller_.reset();
  env_.reset();
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);  // clears hwnd_ through WM_DESTROY
  bindings_.clear();
  if (comStarted_) {
    comStarted_ = false;
    CoUninitialize();
  }
}

void Win32WebView::Drag() {
  if (hwnd_ == nullptr) return;
  // Only while the button is still down: a late call after its release would otherwise leave
  // the window following the pointer.
  int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(button) & 0x8000) == 0) return;
  ReleaseCapture();
  SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Win32WebView::Minimize() {
  if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_MINIMIZE);
}

// A text for MessageBoxW; none when it holds a NUL, which UTF-16 cannot carry through.
std::optional<std::wstring> boxText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return Widen(s);
}

}  // namespace

WebView* NewWin32WebViewWith(const ViewOptions& opts, const Win32EnvironmentStart& start,
                             std::chrono::milliseconds startLimit, std::string* err) {
  auto v = std::make_unique<Win32WebView>();
  if (!v->open(opts, start, startLimit, err)) return nullptr;
  return v.release();
}

WebView* NewWin32WebView(const ViewOptions& opts, std::string* err) {
  auto start = [](const std::wstring& userDataDir,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                  std::string* why) -> long {
    auto lib = FindClientLibrary(DefaultRegistrations(), ClientArch(), why);
    if (!lib) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return StartRuntime(*lib, userDataDir, done, why);
  };
  return NewWin32WebViewWith(opts, start, kWin32StartLimit, err);
}

bool Win32MessageBox(void* owner, const std::string& caption, const std::string& text) {
  HWND o = static_cast<HWND>(owner);
  if (o == nullptr) o = gLiveWindow.load();
  // A box owned by another thread's window would wait on that thread, which may be waiting
  // on this one.
  if (o != nullptr && GetWindowThreadProcessId(o, nullptr) != GetCurrentThreadId()) o = nullptr;
  auto c = boxText(caption);
  auto t = boxText(text);
  // A shown box answers with its button (IDOK); Wine without a display answers -1 at once, and
  // that box was never seen: the caller prints the text instead.
  return MessageBoxW(o, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr, MB_OK | MB_ICONERROR) >
         0;
}

}  // namespace app

#endif  // _WIN32
