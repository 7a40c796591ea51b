// The Windows window host against a stand-in web view, under Wine or on Windows.
//
// The stand-in implements the same declared interfaces as the runtime (environment,
// controller, web view, settings, event arguments) and answers the host the way the runtime
// does: every completion and event arrives later, through the window thread's message loop.
// It loads nothing. It keeps the scripts added for every document, takes page calls as web
// messages posted by a "page" the test plays, and records the scripts the host runs, which is
// where calls are answered and events arrive.
//
// The locator's tests register a runtime under a private key of HKCU and point it at a
// stand-in client library (testdata/webview2_client_standin.cpp) built beside this test.
#if defined(_WIN32)

#include "app/webview_win.h"

#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/webview2_api.h"
#include "app/webview2_bridge.h"
#include "app/webview2_loader.h"
#include "platform/win/wide.h"
#if defined(ZORVA_WIN_TEST_CONTROLLER)
#include "app/controller.h"
#include "patcher/patcher.h"
#endif

namespace app {
namespace {

using namespace wv2;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using platform::win::Narrow;
using platform::win::Widen;

// Builds a fake web view runtime from reference-counted COM objects and drives the real window
// host through it on the test's own thread. Rig.open hands the host a start function; the answers
// then lead from environment to controller to web view, where the host registers its handlers and
// scripts. The fakes share one Later queue, so a queued answer waits until something pumps
// messages: the host while it starts, Run, or Rig::pump. After that a test plays the page through
// StandInWebView and compares what the fakes recorded. The locator tests use a registry key and a
// temporary folder instead of these fakes.
constexpr GUID kIIDUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// The address the tests navigate to and the default sender of page messages. The host compares
// senders and navigations with the page it was sent to, so both uses have to stay the same text.
constexpr char kPage[] = "file:///C:/Users/p/AppData/Local/Temp/tolvanex-webview2/ui/index.html";

// Strings returned through a COM out parameter belong to the caller, who releases them with
// CoTaskMemFree, so they have to come from CoTaskMemAlloc and not from new. The extra unit is the
// terminator: "d1" takes (2 + 1) * 2 = 6 bytes.
LPWSTR taskString(const std::string& s) {
  std::wstring w = Widen(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  // Copies one unit past size(); c_str() guarantees that this is the terminating null.
  std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
  return out;
}

// Reference counting and QueryInterface for one stand-in interface.
template <class I>
class Unknown : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Answers to IUnknown and to the one interface the class implements; a query for any other,
    // such as a later revision of the same interface, gets E_NOINTERFACE and a null pointer. A
    // successful query hands out a counted reference, which the caller has to release.
    if (IsEqualGUID(riid, kIIDUnknown) || IsEqualGUID(riid, I::iid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~Unknown() = default;

 private:
  // A new object starts with one reference, owned by whoever created it. make passes it straight
  // to a ComRef without another AddRef; adding one there would leak the object.
  std::atomic<ULONG> refs_{1};
};

template <class T, class... A>
ComRef<T> make(A&&... a) {
  return ComRef<T>(new T(std::forward<A>(a)...));
}

// Runs tasks later, from the window thread's message loop, as the runtime's answers come.
class Later {
 public:
  Later() {
    // The window class is registered once per process, however many Later objects the tests
    // create: registering the same name again would fail, and the static keeps the first result.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"ZorvaStandInRuntime";
      return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    // A message-only window: it is never shown and receives no broadcasts, but its messages arrive
    // through the thread's ordinary loop, among those of the launcher window.
    hwnd_ = CreateWindowExW(0, L"ZorvaStandInRuntime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    // Set after creation, so messages sent while the window is being created find a null pointer
    // in proc and take the default path.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Later() { DestroyWindow(hwnd_); }

  // Each task gets one message, and the task is queued before its message so that proc finds it.
  // The deque has no lock, so this is for the window thread; other threads go through
  // WebView::Dispatch.
  void post(std::function<void()> fn) {
    tasks_.push_back(std::move(fn));
    PostMessageW(hwnd_, WM_APP + 1, 0, 0);
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Later*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_APP + 1 && self != nullptr && !self->tasks_.empty()) {
      // The task is moved out and popped before it runs, because it may post further tasks or pump
      // messages itself. Left at the front, it would be found again by the next message. Running
      // one task per message also lets other window messages come between two answers.
      auto fn = std::move(self->tasks_.front());
      self->tasks_.pop_front();
      fn();
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> tasks_;
};

class StandInSettings : public Unknown<ICoreWebView2Settings> {
 public:
  // BOOL is an int, so -1 serves as a third state: the host has not set this. A test that expects
  // FALSE therefore also proves that the host made the call, which a default of FALSE could not
  // show.
  BOOL webMessages = -1, contextMenus = -1, devTools = -1, statusBar = -1, zoom = -1;

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set(webMessages, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set(statusBar, v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set(devTools, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return set(contextMenus, v);
  }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set(zoom, v); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }

 private:
  static HRESULT set(BOOL& field, BOOL v) {
    field = v;
    return S_OK;
  }
};

class MessageArgs : public Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string json)
      : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = taskString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = taskString(json_);
    return S_OK;
  }
  // The answer for a message that is not a plain string. Page calls are JSON objects, so the host
  // has to read them through get_WebMessageAsJson.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = nullptr;
    return E_INVALIDARG;
  }

 private:
  std::string source_, json_;
};

class NavigationArgs : public Unknown<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // The success flag is fixed when the event is made. loaded() passes true, so the tests here do
  // not play a navigation that completes with an error.
  explicit NavigationArgs(bool ok) : ok_(ok) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* ok) override {
    *ok = ok_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* s) override {
    *s = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }

 private:
  bool ok_;
};

class StartingArgs : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit StartingArgs(std::string uri) : uri_(std::move(uri)) {}
  // The host's verdict. It is written through put_Cancel while the handler runs and read by
  // follow() right after Invoke returns; FALSE, the starting value, lets the navigation go ahead.
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 2;
    return S_OK;
  }

 private:
  std::string uri_;
};

class NewWindowArgs : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  // Set through put_Handled during the event. Left FALSE, it would mean that the runtime opens a
  // window of its own.
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    *v = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  // No deferral is offered, so the host has to decide about the new window before its handler
  // returns; openWindow reads the verdict at that point.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return E_NOTIMPL;
  }

 private:
  std::string uri_;
};

class FailureArgs : public Unknown<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FailureArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  ProcessFailedKind kind_;
};

// The page: what the runtime would show and run, reduced to what the host can observe.
class StandInWebView : public Unknown<ICoreWebView2> {
 public:
  // The Later is borrowed, not owned, and queued tasks hold a plain this pointer. Rig declares its
  // Later before the page, so the queue outlives it.
  explicit StandInWebView(Later* later) : later_(later), settings(make<StandInSettings>()) {}

  Later* later_;
  ComRef<StandInSettings> settings;
  std::vector<std::wstring> documentScripts;  // added to every document
  std::vector<std::string> navigations;
  // A script counts for documents once the runtime has confirmed it, as with the runtime,
  // which runs a script only in documents created after its completion.
  size_t readyScripts = 0;
  std::vector<size_t> scriptsAtNavigation;  // how many scripts each navigation's page got
  std::vector<std::string> ran;             // scripts run in the page, in order
  int reloads = 0;
  // Called inside ExecuteScript with a reference into ran. A reaction should queue its work, as
  // post() does: running another script on the spot could move the vector's storage under that
  // reference.
  std::function<void(const std::string&)> onRun;  // the page reacting to a script
  // One handler is kept for each event, and a second registration replaces the first. No
  // registration token is written and the remove_ calls are not implemented; handlers go when the
  // controller is closed.
  ComRef<ICoreWebView2WebMessageReceivedEventHandler> onMessage;
  ComRef<ICoreWebView2NavigationCompletedEventHandler> onNavigated;
  ComRef<ICoreWebView2ProcessFailedEventHandler> onFailed;
  ComRef<ICoreWebView2NewWindowRequestedEventHandler> onNewWindow;
  ComRef<ICoreWebView2NavigationStartingEventHandler> onStarting;
  std::string shown;  // the document the page shows; what navigations the host let through set

  // A navigation the host did not start (a link followed, a file dropped on the window): true
  // when the host let it go ahead.
  bool follow(const std::string& uri) {
    auto args = make<StartingArgs>(uri);
    // The handler is called directly, not through the queue, because the caller needs the verdict
    // at once. Without a handler nothing sets cancel and the navigation goes ahead.
    if (onStarting) onStarting->Invoke(this, args.get());
    if (args->cancel) return false;
    shown = uri;
    return true;
  }
  // window.open or a link with a target: true when the host handled it (no window made).
  bool openWindow(const std::string& uri) {
    auto args = make<NewWindowArgs>(uri);
    if (onNewWindow) onNewWindow->Invoke(this, args.get());
    return args->handled == TRUE;
  }

  // The page calls the host.
  void post(const std::string& json, const std::string& source = kPage) {
    // The text is captured by value, since the call is delivered after the caller's strings may be
    // gone.
    later_->post([this, json, source] {
      // Looked up on delivery and not when posted: the view may have been closed in between, which
      // clears the handlers. The message is then dropped.
      if (!onMessage) return;
      auto args = make<MessageArgs>(source, json);
      onMessage->Invoke(this, args.get());
    });
  }
  void fail(ProcessFailedKind kind) {
    later_->post([this, kind] {
      if (!onFailed) return;
      auto args = make<FailureArgs>(kind);
      onFailed->Invoke(this, args.get());
    });
  }
  void loaded() {
    later_->post([this] {
      if (!onNavigated) return;
      auto args = make<NavigationArgs>(true);
      onNavigated->Invoke(this, args.get());
    });
  }
  // Releases the references to the host's handler objects. Events already queued find a null
  // handler and do nothing, which is how a closed view falls silent.
  void dropHandlers() {
    onMessage.reset();
    onNavigated.reset();
    onFailed.reset();
    onNewWindow.reset();
    onStarting.reset();
  }
  // The bridge's answers, in the order they were run.
  std::vector<Json> settled() const {
    // The text in front of the answer, 50 characters long. An answer script is this head, a JSON
    // object and ");", so for {"id":1}, with 8 characters, the script has 60 and substr(50, 60 -
    // 50 - 2) gives back the object.
    const std::string head = "window.__zorvaBridge&&window.__zorvaBridge.settle(";
    std::vector<Json> out;
    for (const auto& s : ran) {
      // Other scripts, such as events for the page, are recorded in the same list and skipped
      // here.
      if (s.rfind(head, 0) != 0) continue;
      out.push_back(Json::parse(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    // The out pointer is a counted reference that the caller releases, so one is added although
    // the page keeps its own.
    settings->AddRef();
    *out = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Recorded before the host is asked, so navigations lists the attempts, and shown holds the
    // outcome.
    navigations.push_back(Narrow(uri));
    // Counts confirmed scripts, not added ones. A host that navigates before the completions have
    // come records a smaller number than the number of functions it bound, and the test's
    // comparison shows it.
    scriptsAtNavigation.push_back(readyScripts);
    // The runtime asks the host about every navigation, its own included.
    if (!follow(Narrow(uri))) return S_OK;
    // Completion is reported later, through the queue. A navigation the host cancelled has
    // returned above and reports none.
    loaded();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken*) override {
    // The handler outlives this call, so the page holds a reference of its own beside the
    // caller's.
    onStarting = ComRef<ICoreWebView2NavigationStartingEventHandler>::share(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken*) override {
    onNavigated = ComRef<ICoreWebView2NavigationCompletedEventHandler>::share(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken*) override {
    onFailed = ComRef<ICoreWebView2ProcessFailedEventHandler>::share(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    documentScripts.push_back(js);
    auto done = ComRef<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(h);
    // Taken after the script was added, so the first id is script-1.
    std::wstring id = L"script-" + std::to_wstring(documentScripts.size());
    later_->post([this, done, id] {
      // Counted before the host is told: its completion handler may navigate at once, and that
      // navigation has to include this script.
      readyScripts++;
      if (done) done->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    ran.push_back(Narrow(js));
    // The page reacts after the script is recorded and before the host's completion is queued, so
    // a call posted by the reaction reaches the host ahead of that completion.
    if (onRun) onRun(ran.back());
    auto done = ComRef<ICoreWebView2ExecuteScriptCompletedHandler>::share(h);
    later_->post([done] {
      // A script's result is passed as JSON text, and null stands for a script without a value.
      // The host may also pass no completion handler.
      if (done) done->Invoke(S_OK, L"null");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    // A reload is counted apart from navigations and does not ask the NavigationStarting handler;
    // it reports a completed load like any other navigation.
    reloads++;
    loaded();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken*) override {
    onMessage = ComRef<ICoreWebView2WebMessageReceivedEventHandler>::share(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken*) override {
    onNewWindow = ComRef<ICoreWebView2NewWindowRequestedEventHandler>::share(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                                       EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, int) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

class StandInController : public Unknown<ICoreWebView2Controller> {
 public:
  explicit StandInController(ComRef<StandInWebView> view) : view(std::move(view)) {}

  ComRef<StandInWebView> view;
  RECT bounds{};
  // Hidden until the host shows it, so a TRUE seen by a test comes from put_IsVisible.
  BOOL visible = FALSE;
  int focusMoves = 0;
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    *r = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) override {
    // Counts focus given by the host's own request; the tab-key directions are accepted but not
    // counted.
    if (reason == kMoveFocusProgrammatic) focusMoves++;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // As the runtime does: the web view lets go of the host's handlers.
    closed = true;
    // The controller keeps its reference to the page, so a test can still read what was recorded
    // after the view is closed.
    if (view) view->dropHandlers();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // A closed controller no longer gives out its view, so use after Close fails visibly.
    if (closed) return E_FAIL;
    view->AddRef();
    *out = view.get();
    return S_OK;
  }
};

// How the stand-in runtime starts.
enum class Start {
  kOK,
  // The start is accepted, and then the environment's completion brings an error.
  kEnvironmentFails,
  // The environment comes up, but its request for a controller is answered with an error.
  kControllerFails,
  // The start function itself fails and supplies the reason; no completion follows.
  kRefusedAtOnce,
  // The start is accepted and not answered. The test may still give the answer later through
  // Rig::envDone.
  kSilent,
  kControllerLate
};

class StandInEnvironment : public Unknown<ICoreWebView2Environment> {
 public:
  StandInEnvironment(Later* later, ComRef<StandInController> controller, Start mode)
      : later_(later), controller(std::move(controller)), mode_(mode) {}

  Later* later_;
  ComRef<StandInController> controller;
  // The window the host asked a view for. It stays null until the request comes, which lets a test
  // prove that none was made.
  HWND parent = nullptr;
  Start mode_;
  // With kControllerLate: the answer the runtime has not given yet.
  ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> pendingController;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    parent = parentWindow;
    auto done = ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(h);
    // The request is accepted and its handler put aside; the test plays the late answer by
    // invoking pendingController itself.
    if (mode_ == Start::kControllerLate) {
      pendingController = done;
      return S_OK;
    }
    // The queued task holds its own references to the controller and the handler, so both live
    // until the answer is delivered even if the host drops the environment first.
    auto c = controller;
    bool fails = mode_ == Start::kControllerFails;
    later_->post([done, c, fails] {
      if (fails) {
        done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
      } else {
        done->Invoke(S_OK, c.get());
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

// One stand-in runtime and the window host on top of it.
struct Rig {
  explicit Rig(Start mode = Start::kOK)
      : page(make<StandInWebView>(&later)),
        controller(make<StandInController>(page)),
        env(make<StandInEnvironment>(&later, controller, mode)),
        mode(mode) {}

  WebView* open(ViewOptions o = options(), std::chrono::milliseconds limit = 5s) {
    auto start = [this](const std::wstring& dir,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                        std::string* why) -> long {
      userDataDir = dir;
      // Kept so that a test can answer after the host has given up; the reference keeps the
      // handler object alive beyond the host's own use of it.
      envDone = ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(done);
      switch (mode) {
        case Start::kRefusedAtOnce:
          *why = "no client library";
          return E_FAIL;
        case Start::kSilent:
          return S_OK;
        case Start::kEnvironmentFails:
          later.post(
              [this] { envDone->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr); });
          return S_OK;
        // kControllerFails and kControllerLate begin like a good start: the environment comes up,
        // and its CreateCoreWebView2Controller then plays the difference.
        default:
          later.post([this] { envDone->Invoke(S_OK, env.get()); });
          return S_OK;
      }
    };
    view.reset(NewWin32WebViewWith(o, start, limit, &err));
    return view.get();
  }

  static ViewOptions options() {
    ViewOptions o;
    o.title = "Zorva RO";
    o.width = 700;
    o.height = 500;
    o.userDataDir = "C:\\Users\\p\\AppData\\Local\\Temp\\tolvanex-webview2";
    return o;
  }

  HWND hwnd() const { return reinterpret_cast<HWND>(view->Handle()); }

  // Pumps the window thread's messages for a while, as a loop outside Run would.
  static void pump(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      // Goes on until the time is up, even with an empty queue, so that messages arriving late or
      // from other threads are still handled. Sleeping between rounds keeps the wait from using a
      // whole processor core.
      Sleep(5);
    }
  }

  Later later;
  ComRef<StandInWebView> page;
  ComRef<StandInController> controller;
  ComRef<StandInEnvironment> env;
  Start mode;
  ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> envDone;
  std::wstring userDataDir;
  std::unique_ptr<WebView> view;
  std::string err;
};

// Counts the launcher's top-level windows by class name, which tells them from any other window of
// the thread. After a failed start this has to be 0, or the host has left a window behind.
int launcherWindowsOfThisThread() {
  int n = 0;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) == L"ZorvaROLauncherWindow") ++*reinterpret_cast<int*>(p);
        // TRUE keeps the enumeration going; the count travels through the LPARAM because a
        // callback without captures cannot reach n directly.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&n));
  return n;
}

// The launcher's manifest makes it aware of each monitor's scale; this program has no manifest,
// so it asks for the same at start.
const bool kPerMonitorAware = [] {
  using Fn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Looked up at run time because older Windows versions do not export the function, and linking
  // to it directly would keep the program from starting there. The setting has to be made before
  // the process creates a window, hence in a static initialiser.
  auto set = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // As the manifest's list does, down to the oldest form (Wine 8 knows only that one).
  if (set != nullptr && (set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                         set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
    return true;
  }
  // The fallback knows one scale for the whole process, taken from the system, not one for each
  // monitor.
  return SetProcessDPIAware() != FALSE;
}();

// The screen's scale in dots per inch; ZORVA_TEST_DPI says which one the run was set up for
// (the prefix's LogPixels), so that a scale that did not take shows.
int screenDPI() {
  HDC dc = GetDC(nullptr);
  // 96 dots per inch is 100 %, so 144 is 150 % and 192 is 200 %.
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  if (const char* want = std::getenv("ZORVA_TEST_DPI")) {
    // A mismatch is recorded as a failure of the running test, and the measured value is still
    // returned so that the size checks go on with the real scale.
    EXPECT_EQ(dpi, std::atoi(want));
  }
  return dpi;
}

TEST(Win32Window, OpensAWindowWhoseClientAreaIsTheView) {
  struct Case {
    const char* name;
    bool frameless;
    int width, height;
  };
  EXPECT_TRUE(kPerMonitorAware);  // else Windows scales the window itself, and blurs the page
  // The theme's size is in CSS pixels: at 150 % the window is half as large again, so the page
  // still gets all of it.
  const int dpi = screenDPI();
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  RECT work{};
  // The work area is the screen without the taskbar. The size limit and the centring below both
  // refer to it and not to the full screen.
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  for (const Case& c : {Case{"framed", false, 600, 420}, Case{"frameless", true, 640, 400},
                        Case{"larger than the screen", true, cx + 300, cy + 200}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ViewOptions o = Rig::options();
    o.frameless = c.frameless;
    o.width = c.width;
    o.height = c.height;
    ASSERT_NE(rig.open(o), nullptr) << rig.err;
    HWND h = rig.hwnd();
    ASSERT_TRUE(IsWindow(h));
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_EQ(rig.env->parent, h);
    EXPECT_EQ(rig.userDataDir, L"C:\\Users\\p\\AppData\\Local\\Temp\\tolvanex-webview2");
    wchar_t title[64] = {};
    GetWindowTextW(h, title, 64);
    EXPECT_EQ(std::wstring(title), L"Zorva RO");

    // Outer size as asked at the screen's scale, centred in the work area and no larger.
    const int width = std::min<int>(MulDiv(c.width, dpi, 96), work.right - work.left);
    // At 144 dpi a height of 420 becomes 420 * 144 / 96 = 630. The case larger than the screen is
    // cut to the work area on both axes, so its window fills that area exactly.
    const int height = std::min<int>(MulDiv(c.height, dpi, 96), work.bottom - work.top);
    RECT w{};
    GetWindowRect(h, &w);
    EXPECT_EQ(w.right - w.left, width);
    EXPECT_EQ(w.bottom - w.top, height);
    // With a work area 1920 wide starting at 0 and a window 900 wide, the left edge is (1920 -
    // 900) / 2 = 510. When the window fills the area the offset is 0.
    EXPECT_EQ(w.left, work.left + (work.right - work.left - width) / 2);
    EXPECT_EQ(w.top, work.top + (work.bottom - work.top - height) / 2);
    LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    if (c.frameless) {
      EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0);
      // A window without a frame still needs the system menu and minimise styles, so that it can
      // be minimised and closed from the taskbar.
      EXPECT_EQ(style & (WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX),
                static_cast<LONG_PTR>(WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX));
    } else {
      EXPECT_EQ(style & WS_CAPTION, static_cast<LONG_PTR>(WS_CAPTION));
    }

    // The view fills the client area, follows its size and has the focus.
    Rig::pump(50ms);
    RECT client{};
    GetClientRect(h, &client);
    EXPECT_TRUE(EqualRect(&client, &rig.controller->bounds));
    EXPECT_TRUE(rig.controller->visible);
    // At least one, not exactly one: showing and activating the window may each pass the focus on
    // to the view.
    EXPECT_GE(rig.controller->focusMoves, 1);
    // Sets the outer size. A framed window has a smaller client area than this, so the view's
    // bounds are compared with the measured client area and not with 500 by 360.
    SetWindowPos(h, nullptr, 0, 0, 500, 360, SWP_NOZORDER | SWP_NOMOVE);
    Rig::pump(50ms);
    GetClientRect(h, &client);
    EXPECT_TRUE(EqualRect(&client, &rig.controller->bounds));

    // No browser menu, tools or zoom over the launcher page; page messages on.
    EXPECT_EQ(rig.page->settings->contextMenus, FALSE);
    EXPECT_EQ(rig.page->settings->devTools, FALSE);
    EXPECT_EQ(rig.page->settings->zoom, FALSE);
    EXPECT_EQ(rig.page->settings->webMessages, TRUE);

    rig.view->Destroy();
    EXPECT_FALSE(IsWindow(h));
    // The Rig still holds the controller, so its flag can be read after the host has released its
    // own reference.
    EXPECT_TRUE(rig.controller->closed);
  }
}

// The host functions are bound on every page the view shows: nothing but the launcher page may
// take its place. A dropped file or a followed link would otherwise stay, with no way back.
TEST(Win32Window, OnlyTheLauncherPageIsShown) {
  Rig rig;
  ViewOptions o = Rig::options();
  std::vector<std::string> browser;
  // Collects the links meant for the browser, so the test opens none.
  o.openLink = [&](const std::string& url) { browser.push_back(url); };
  ASSERT_NE(rig.open(o), nullptr) << rig.err;
  rig.view->Navigate(kPage);
  Rig::pump(50ms);
  ASSERT_EQ(rig.page->shown, kPage);

  const std::string page = kPage;
  struct Case {
    std::string uri;
    bool shown;    // the page may go there
    bool browser;  // it opens in the player's browser instead
  } cases[] = {
      {page, true, false},  // a reload, as after a crashed renderer
      {page + "#signout", true, false},
      {"file:///C:/Users/p/Desktop/screenshot.png", false, false},  // dropped on the window
      {"file:///C:/Users/p/AppData/Local/Temp/tolvanex-webview2/ui/index.html.txt", false, false},
      {"https://zorva.example/news/12", false, true},
      {"http://zorva.example/", false, true},
      {"javascript:alert(1)", false, false},
      {"about:blank", false, false},
      {"ms-settings:display", false, false},
  };
  // The page's own address with .txt added begins with the whole page address, so comparing
  // prefixes alone would let it through; a fragment such as #signout stays on the same document
  // and is allowed. Web links leave through openLink, and other schemes lead nowhere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    browser.clear();
    EXPECT_EQ(rig.page->follow(c.uri), c.shown);
    EXPECT_EQ(browser, c.browser ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
  }
  // A refused navigation leaves shown alone, so the last allowed address is still there after the
  // refused ones that followed it.
  EXPECT_EQ(rig.page->shown, page + "#signout");

  // No window of its own either: web links go to the browser, anything else nowhere.
  browser.clear();
  // Both requests count as handled, the dropped one too: reporting a refused address as unhandled
  // would make the runtime open a window for it.
  EXPECT_TRUE(rig.page->openWindow("https://zorva.example/forum"));
  EXPECT_TRUE(rig.page->openWindow("file:///C:/Windows/win.ini"));
  EXPECT_EQ(browser, std::vector<std::string>{"https://zorva.example/forum"});
  rig.view->Destroy();
}

// Moved to a monitor of another scale, the window takes the rectangle Windows suggests, which
// keeps the page's CSS size.
TEST(Win32Window, FollowsTheScaleOfTheMonitorItMovesTo) {
  Rig rig;
  ViewOptions o = Rig::options();
  // Without a frame the client area is the whole window, so the client width can be checked
  // against the suggested rectangle: 700 * 2 = 1400.
  o.frameless = true;
  ASSERT_NE(rig.open(o), nullptr) << rig.err;
  HWND h = rig.hwnd();
  RECT suggested{100, 50, 100 + 700 * 2, 50 + 500 * 2};  // 200 %
  // Sent, not posted, so the host has taken the new rectangle when the call returns. The two
  // halves of wParam are the horizontal and vertical dots per inch.
  SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  Rig::pump(50ms);
  RECT w{};
  GetWindowRect(h, &w);
  EXPECT_TRUE(EqualRect(&w, &suggested));
  RECT client{};
  GetClientRect(h, &client);
  EXPECT_TRUE(EqualRect(&client, &rig.controller->bounds));
  EXPECT_EQ(client.right, 1400);
  rig.view->Destroy();
}

TEST(Win32Window, ARuntimeThatDoesNotComeUpMeansTheConsole) {
  struct Case {
    Start mode;
    const char* why;
  };
  // The expected endings are traced from the inputs. ERROR_FILE_NOT_FOUND is 2, which as an
  // HRESULT is 0x80070002. The 300 ms limit used below is reported in whole seconds, 300 / 1000 =
  // 0, hence "within 0 s".
  for (const Case& c : {Case{Start::kRefusedAtOnce, ": no client library"},
                        Case{Start::kEnvironmentFails, ": the runtime did not start (0x80070002)"},
                        Case{Start::kControllerFails, ": the web view could not be created"},
                        Case{Start::kSilent, ": the runtime did not start within 0 s"},
                        Case{Start::kControllerLate, ": the runtime did not start within 0 s"}}) {
    SCOPED_TRACE(c.why);
    Rig rig(c.mode);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.open(Rig::options(), 300ms), nullptr);
    // Leaves slow machines room over the 300 ms limit, yet stays well below kWin32StartLimit, so a
    // host that ignored the limit it was given would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(rig.err.rfind("webview2 runtime not available", 0), 0u) << rig.err;
    EXPECT_NE(rig.err.find(c.why), std::string::npos) << rig.err;
    EXPECT_EQ(launcherWindowsOfThisThread(), 0);
    // The runtime answering after the launcher gave up finds nobody: no web view is asked for
    // a window that is gone, and one that comes anyway is closed.
    if (c.mode == Start::kSilent) {
      ASSERT_TRUE(rig.envDone);
      // Queued, so that the late answer arrives through the message loop like a real one. The
      // environment is offered with S_OK, and the host still must not ask it for a controller.
      rig.later.post([&rig] { rig.envDone->Invoke(S_OK, rig.env.get()); });
      Rig::pump(100ms);
      EXPECT_EQ(rig.env->parent, nullptr);
    }
    if (c.mode == Start::kControllerLate) {
      ASSERT_TRUE(rig.env->pendingController);
      rig.later.post([&rig] { rig.env->pendingController->Invoke(S_OK, rig.controller.get()); });
      Rig::pump(100ms);
      // Nobody else would close a controller that arrives after the window is gone, so the host's
      // leftover handler has to do it.
      EXPECT_TRUE(rig.controller->closed);
    }
  }
}

TEST(Win32Window, BridgeAnswersEveryCallOnceInOrder) {
  Rig rig;
  ASSERT_NE(rig.open(), nullptr) << rig.err;
  int echoes = 0;
  rig.view->Bind("roEcho", [&](const std::string& args) {
    echoes++;
    return CallResult{true, args};
  });
  rig.view->Bind("roFail", [](const std::string&) { return CallResult{false, "blocked"}; });
  // A name with a space cannot be a page function. It gets no script, which is why three bindings
  // leave two document scripts below.
  rig.view->Bind("bad name", [](const std::string&) { return CallResult{}; });
  rig.view->Navigate(kPage);

  auto& page = *rig.page.get();
  // The calls wait in the queue until Run pumps them. An answer is matched to its call by doc and
  // id together, so id 1 of d2 further down is a different call from this one.
  page.post(R"({"doc":"d1","id":1,"name":"roEcho","args":[1,"x"]})");
  page.post(R"({"doc":"d1","id":2,"name":"roFail","args":[]})");
  page.post(R"({"doc":"d1","id":3,"name":"roNope","args":[]})");
  page.post(R"({"doc":"d1","id":4,"name":"roEcho","args":"x"})");
  page.post(R"({"id":5,"name":"roEcho","args":[]})");  // cannot be answered: dropped
  // A well-formed call from another address. It gets no answer at all, not even an error, and the
  // function does not run.
  page.post(R"({"doc":"d1","id":6,"name":"roEcho","args":[]})", "https://example.com/");
  // In a raw literal the backslash stays, so the letter travels as a JSON escape. The expected
  // value holds the same six characters, which shows that the arguments reach the function as
  // ASCII JSON text.
  page.post(R"({"doc":"d2","id":1,"name":"roEcho","args":[{"k":"\u0645"}]})");
  // Queued after the seven calls, so they are delivered first; Dispatch then passes Terminate
  // through the host's own queue.
  rig.later.post([&] { rig.view->Dispatch([&] { rig.view->Terminate(); }); });
  EXPECT_EQ(rig.view->Run().kind, RunEnd::kClosed);

  // The functions were in place before the page was asked for.
  ASSERT_EQ(page.navigations, std::vector<std::string>{kPage});
  ASSERT_EQ(page.documentScripts.size(), 2u);
  // The single navigation found both scripts confirmed. A host that did not wait for the
  // completions would have recorded fewer.
  EXPECT_EQ(page.scriptsAtNavigation, std::vector<size_t>{2});
  EXPECT_EQ(page.documentScripts[0], Widen(bridge::FunctionScript("roEcho")));

  std::vector<Json> want = {
      {{"doc", "d1"}, {"id", 1}, {"ok", true}, {"value", R"([1,"x"])"}},
      {{"doc", "d1"}, {"id", 2}, {"ok", false}, {"error", "blocked"}},
      {{"doc", "d1"}, {"id", 3}, {"ok", false}, {"error", "no host function roNope"}},
      {{"doc", "d1"},
       {"id", 4},
       {"ok", false},
       {"error", "bad call to roEcho: arguments are not a list"}},
      {{"doc", "d2"}, {"id", 1}, {"ok", true}, {"value", R"([{"k":"\u0645"}])"}},
  };
  // Seven calls give five answers: the one without a doc and the one from another address are
  // dropped. The comparison covers the order as well as the contents.
  EXPECT_EQ(page.settled(), want);
  // The function ran for id 1 of d1 and id 1 of d2. Call 4 names it too, but is refused before it
  // runs because its arguments are not a list.
  EXPECT_EQ(echoes, 2);  // never for the page from elsewhere
}

TEST(Win32Window, DispatchFromManyThreadsRunsInOrderOnTheWindowThread) {
  Rig rig;
  ASSERT_NE(rig.open(), nullptr) << rig.err;
  WebView* v = rig.view.get();
  const DWORD windowThread = GetCurrentThreadId();
  constexpr int kThreads = 4, kEach = 2000;
  // Has no lock, because the tasks that fill it run on the window thread. offThread is atomic
  // since it has to count correctly just when that rule is broken.
  std::vector<std::pair<int, int>> seen;
  std::atomic<int> offThread{0};
  std::thread driver([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          v->Dispatch([&, t, i] {
            if (GetCurrentThreadId() != windowThread) offThread++;
            seen.emplace_back(t, i);
          });
        }
      });
    }
    // The workers are joined before Terminate is dispatched, so it is queued behind all 4 * 2000 =
    // 8000 tasks and none of them is cut off by the end of the loop.
    for (auto& w : workers) w.join();
    v->Dispatch([v] { v->Terminate(); });
  });
  EXPECT_EQ(v->Run().kind, RunEnd::kClosed);
  driver.join();

  EXPECT_EQ(offThread.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  // Checks the order within each thread: the next number seen from thread t has to be the one
  // after its last. How the threads interleave is left open.
  for (auto [t, i] : seen) ASSERT_EQ(i, next[t]++) << "thread " << t;

  // Once the view is destroyed, dispatching does nothing, from any thread.
  v->Destroy();
  bool ran = false;
  // The view object still exists here, since destroying it is not deleting it; Dispatch has to
  // notice that the window is gone and drop the task.
  std::thread late([&] { v->Dispatch([&] { ran = true; }); });
  late.join();
  Rig::pump(50ms);
  EXPECT_FALSE(ran);
}

TEST(Win32Window, EventsFromOtherThreadsReachThePageInOrder) {
  Rig rig;
  ASSERT_NE(rig.open(), nullptr) << rig.err;
  WebView* v = rig.view.get();
  v->Bind("roState", [](const std::string&) { return CallResult{true, "{}"}; });
  v->Navigate(kPage);
  // What the controller's emit does from its tasks: queue the event's script through dispatch.
  std::thread task([v] {
    for (int i = 0; i < 200; i++) {
      std::string script =
          "window.roEvent && window.roEvent(\"progress\",{\"done\":" + std::to_string(i) + "});";
      // The script is copied into the task, because the loop variable is gone by the time the
      // window thread runs it. Eval itself is called on the window thread.
      v->Dispatch([v, script] { v->Eval(script); });
    }
    v->Dispatch([v] { v->Terminate(); });
  });
  EXPECT_EQ(v->Run().kind, RunEnd::kClosed);
  task.join();
  std::vector<std::string> events;
  for (const auto& s : rig.page->ran) {
    if (s.rfind("window.roEvent", 0) == 0) events.push_back(s);
  }
  ASSERT_EQ(events.size(), 200u);
  for (int i = 0; i < 200; i++) {
    // The closing brace is part of the search text: {"done":1} does not match {"done":10}, so an
    // event in the wrong place cannot pass as its neighbour.
    EXPECT_NE(events[i].find("{\"done\":" + std::to_string(i) + "}"), std::string::npos);
  }
}

TEST(Win32Window, HowTheLoopEnds) {
  struct Case {
    const char* name;
    // Runs before Run is entered, so it queues what should happen and must not wait for it.
    std::function<void(Rig&)> act;
    RunEnd::Kind kind;
    const char* why;
    int reloads;
  };
  auto terminate = [](Rig& r) {
    r.later.post([&r] { r.view->Dispatch([&r] { r.view->Terminate(); }); });
  };
  const Case cases[] = {
      {"terminate", [&](Rig& r) { terminate(r); }, RunEnd::kClosed, "", 0},
      {"the player closes the window",
       [](Rig& r) { r.later.post([&r] { PostMessageW(r.hwnd(), WM_CLOSE, 0, 0); }); },
       RunEnd::kClosed, "", 0},
      {"renderer dies before the page loaded", [](Rig& r) { r.page->fail(kRenderProcessExited); },
       RunEnd::kNoStart, "web process could not start (crashed)", 0},
      {"renderer dies once, the page reloads",
       [&](Rig& r) {
         // Here a page was asked for before the crash, so the host reloads it, whereas in the case
         // above the loop ended with kNoStart.
         r.view->Navigate(kPage);
         r.page->fail(kRenderProcessExited);
         terminate(r);
       },
       RunEnd::kClosed, "", 1},
      {"renderer keeps dying",
       [](Rig& r) {
         r.view->Navigate(kPage);
         // The first three crashes are each answered by a reload, and the fourth ends the loop,
         // which gives the 3 reloads expected. Terminate is not queued, so the crashes alone have
         // to end Run.
         for (int i = 0; i < 4; i++) r.page->fail(kRenderProcessExited);
       },
       RunEnd::kWebFailed, "web process crashed repeatedly", 3},
      {"browser process gone",
       [](Rig& r) {
         r.view->Navigate(kPage);
         // Without the browser process there is nothing left to reload in, so a single failure of
         // this kind ends the loop with 0 reloads.
         r.page->fail(kBrowserProcessExited);
       },
       RunEnd::kWebFailed, "browser process exited", 0},
      {"unresponsive renderer does not end it",
       [&](Rig& r) {
         r.view->Navigate(kPage);
         r.page->fail(kRenderProcessUnresponsive);
         terminate(r);
       },
       RunEnd::kClosed, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_NE(rig.open(), nullptr) << rig.err;
    // Taken while the window exists, so that its removal can be checked after Destroy.
    HWND h = rig.hwnd();
    c.act(rig);
    RunEnd end = rig.view->Run();
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.why, c.why);
    EXPECT_EQ(rig.page->reloads, c.reloads);
    rig.view->Destroy();
    EXPECT_FALSE(IsWindow(h));
  }
}

#if defined(ZORVA_WIN_TEST_CONTROLLER)
// The real controller on the Windows host, in preview mode and against a patch server that is
// not there: the page's calls reach it, its answers and the run's events reach the page, and
// its close ends the loop.
TEST(Win32Window, TheControllerDrivesThePage) {
  Rig rig;
  ASSERT_NE(rig.open(), nullptr) << rig.err;
  // The controller wants a shared pointer, but the Rig already owns the view. The empty deleter
  // lends it out without a second delete, so the Rig has to outlive the controller.
  auto view = std::shared_ptr<WebView>(rig.view.get(), [](WebView*) {});
  fs::path dir =
      fs::temp_directory_path() / ("zorva-wv2-client-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  patcher::Config cfg;
  cfg.Dir = dir.string();
  cfg.Server = "http://127.0.0.1:9/patch/";  // the discard port: nothing answers
  cfg.Exe = "ragnarok.exe";
  Launcher::Hooks hooks;
  hooks.version = "0.0.0";
  hooks.themeView = [] { return base::Json{{"name", "stand-in"}}; };
  hooks.log = [](const std::string&) {};
  Launcher::Options opts;
  opts.preview = "ready";
  auto l = Launcher::New(patcher::Client::New(cfg), view, opts, hooks);
  // Binding comes before navigating, because a function added later would be missing from the
  // page's first document.
  l->bind();
  rig.view->Navigate(kPage);

  auto& page = *rig.page.get();
  page.post(R"({"doc":"d1","id":1,"name":"roTheme","args":[]})");
  page.post(R"({"doc":"d1","id":2,"name":"roState","args":[]})");
  page.post(R"({"doc":"d1","id":3,"name":"roStart","args":[]})");
  // The run fails (no server); when its error reaches the page, the page closes the window.
  page.onRun = [&page](const std::string& script) {
    // The page waits for the run's error event before it asks to close, so the test also proves
    // that events raised by the run's work reach the page. post() queues the call, as a script
    // reaction has to.
    if (script.rfind("window.roEvent && window.roEvent(\"error\"", 0) == 0) {
      page.post(R"({"doc":"d1","id":4,"name":"roClose","args":[]})");
    }
  };
  RunEnd end = rig.view->Run();
  EXPECT_EQ(end.kind, RunEnd::kClosed);

  EXPECT_EQ(page.documentScripts.size(), 13u);
  // The functions the controller binds were all confirmed before the one navigation. Binding
  // another one changes the 13 here and above.
  EXPECT_EQ(page.scriptsAtNavigation, std::vector<size_t>{13});
  auto settled = page.settled();
  ASSERT_EQ(settled.size(), 4u);
  // The answers come in the order of the calls. The fourth is the call that closes the window, so
  // it too is answered before the loop ends.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(settled[i]["id"], i + 1);
    EXPECT_EQ(settled[i]["ok"], true) << settled[i].dump();
  }
  // A value is JSON text inside a JSON string, so it is parsed a second time: the text "ok" with
  // its quotes becomes the plain string ok.
  EXPECT_EQ(Json::parse(settled[0]["value"].get<std::string>()), (Json{{"name", "stand-in"}}));
  EXPECT_EQ(Json::parse(settled[1]["value"].get<std::string>())["preview"], "ready");
  EXPECT_EQ(Json::parse(settled[2]["value"].get<std::string>()), "ok");
  EXPECT_EQ(Json::parse(settled[3]["value"].get<std::string>()), "ok");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

// --- locating the runtime ---------------------------------------------------------------------

fs::path besideThisTest(const wchar_t* name) {
  wchar_t exe[MAX_PATH] = {};
  // The folder comes from the program's own path, so the libraries are found whatever directory
  // the test is started from.
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path() / name;
}

// A private registration area under HKCU and a folder for runtime files, both removed after.
class Win32RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own for each test: a client library once loaded stays loaded, and
    // Windows keeps a loaded library's file from being removed.
    static int tests = 0;
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart,
    // giving for example 4711-2.
    std::string id = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++tests);
    base_ = L"Software\\ZorvaROLauncherTest\\" + Widen(id) + L"\\EdgeUpdate";
    dir_ = fs::temp_directory_path() / ("zorva-wv2-" + id);
    std::error_code ec;
    // Clears what an earlier process with the same id may have left, for instance a folder whose
    // library was still loaded when it was to be removed.
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    client_ = besideThisTest(L"webview2_client_standin.dll");
    // Skipping here keeps the test body from running; TearDown still does, and removes the folder
    // just made.
    if (!fs::exists(client_)) GTEST_SKIP() << "stand-in client library not built beside the test";
  }
  void TearDown() override {
    // Removes the whole test key, not only this test's id, so two runs under the same user at the
    // same time would delete each other's values.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZorvaROLauncherTest");
    // Errors are ignored, because the file of a library loaded by the test cannot be removed while
    // the process runs.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void setValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + key).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  void registerVersion(const std::wstring& pv) {
    // The version and the folder live in different branches, Clients and ClientState, under the
    // same client id, so a test can set either one alone.
    setValue(std::wstring(L"\\Clients\\") + kRuntimeClientId, L"pv", pv);
  }
  void registerFolder(const std::wstring& folder) {
    setValue(std::wstring(L"\\ClientState\\") + kRuntimeClientId, L"EBWebView", folder);
  }
  // Puts the stand-in client library where a runtime of this version folder keeps it.
  fs::path install(const fs::path& versionFolder, const fs::path& library = {}) {
    // The library lies below the version folder at a fixed place that depends on the processor
    // architecture. The test builds the path itself, so the locator's result is compared with an
    // independent one.
    fs::path dll = versionFolder / "EBWebView" / ClientArch() / "EmbeddedBrowserWebView.dll";
    fs::create_directories(dll.parent_path());
    fs::copy_file(library.empty() ? client_ : library, dll, fs::copy_options::overwrite_existing);
    return dll;
  }
  std::vector<Registration> regs() {
    // One registration: the root key, the updater's key below it, and the folder in which version
    // folders are looked for when no folder is recorded.
    return {{HKEY_CURRENT_USER, base_, (dir_ / "Application").wstring()}};
  }

  std::wstring base_;
  fs::path dir_;
  fs::path client_;
};

TEST(Win32Runtime, UsableVersions) {
  // 86 is the lowest major version accepted. 1000.0.0.0 shows that the parts are compared as
  // numbers, since as text 1000 would sort before 86.
  for (const wchar_t* v : {L"120.0.2210.91", L"86.0.616.0", L"1000.0.0.0"}) {
    EXPECT_TRUE(UsableVersion(v)) << Narrow(v);
  }
  // A version becomes part of a path, so it has to be exactly four numbers: missing or extra
  // parts, letters, spaces and path steps are refused, and so is a part too large for 32 bits.
  for (const wchar_t* v :
       {L"85.0.564.70", L"0.0.0.0", L"120.0.2210", L"120.0.2210.91.1", L"120.a.2210.91", L"",
        L"120..2210.91", L"120.0.2210.91 ", L"..\\..\\x", L"120.0.2210.", L"99999999999.0.0.0"}) {
    EXPECT_FALSE(UsableVersion(v)) << Narrow(v);
  }
}

TEST_F(Win32RuntimeInstall, FindsTheClientLibraryOrSaysWhatIsMissing) {
  std::string why;
  // The steps build on one another. Each adds one thing to the same registration and expects the
  // search to get one stage further, so their order cannot be changed.
  EXPECT_FALSE(FindClientLibrary(regs(), ClientArch(), &why));
  EXPECT_EQ(why, "per user: not installed");

  registerVersion(L"0.0.0.0");  // what an uninstalled runtime leaves behind
  EXPECT_FALSE(FindClientLibrary(regs(), ClientArch(), &why));
  EXPECT_EQ(why, "per user: version 0.0.0.0 not usable");

  registerVersion(L"120.0.2210.91");
  EXPECT_FALSE(FindClientLibrary(regs(), ClientArch(), &why));
  EXPECT_NE(why.find("per user: no client library at "), std::string::npos) << why;

  fs::path byVersion = install(dir_ / "Application" / "120.0.2210.91");
  auto lib = FindClientLibrary(regs(), ClientArch(), &why);
  ASSERT_TRUE(lib) << why;
  EXPECT_EQ(fs::path(lib->path), byVersion);

  // The folder the updater records wins over the version number, but only as an absolute path.
  fs::path byState = install(dir_ / "Elsewhere" / "121.0.2277.83");
  // A relative folder is ignored and the search falls back to the version number, although the
  // same folder does exist below dir_.
  registerFolder(L"Elsewhere\\121.0.2277.83");
  lib = FindClientLibrary(regs(), ClientArch(), &why);
  ASSERT_TRUE(lib) << why;
  EXPECT_EQ(fs::path(lib->path), byVersion);
  // The trailing backslash is deliberate: a recorded folder may end in one, and the result still
  // has to equal the path built without it.
  registerFolder((dir_ / "Elsewhere" / "121.0.2277.83").wstring() + L"\\");
  lib = FindClientLibrary(regs(), ClientArch(), &why);
  ASSERT_TRUE(lib) << why;
  EXPECT_EQ(fs::path(lib->path), byState);

  // Per machine is looked at first; an empty one leads on to the user's.
  std::vector<Registration> both = {
      {HKEY_CURRENT_USER, L"Software\\ZorvaROLauncherTest\\none", (dir_ / "none").wstring()},
      regs()[0]};
  lib = FindClientLibrary(both, ClientArch(), &why);
  ASSERT_TRUE(lib) << why;
  EXPECT_EQ(fs::path(lib->path), byState);
}

TEST_F(Win32RuntimeInstall, StartsTheRuntimeThroughItsEntryPoint) {
  ClientLibrary lib{install(dir_ / "Application" / "120.0.2210.91").wstring()};
  // Starts as a success, so the failure code expected later can only have come from the handler.
  HRESULT answer = S_OK;
  int answers = 0;
  ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done;
  struct Done : Unknown<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
    HRESULT* answer;
    int* answers;
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, ICoreWebView2Environment*) override {
      *answer = hr;
      ++*answers;
      return S_OK;
    }
  };
  // The plain pointer is needed to reach the fields of Done. The ComRef below takes over the
  // object's first reference, so there is no separate release.
  auto* d = new Done;
  d->answer = &answer;
  d->answers = &answers;
  done = ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(d);

  std::string why;
  const std::wstring profile = L"C:\\Users\\p\\AppData\\Local\\Temp\\tolvanex-webview2";
  ASSERT_EQ(StartRuntime(lib, profile, done.get(), &why), S_OK) << why;
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer, static_cast<HRESULT>(0x80004004));

  // It was called as the runtime expects to be.
  HMODULE m = GetModuleHandleW(lib.path.c_str());
  ASSERT_NE(m, nullptr);
  using LastCall = BOOL (*)(BOOL*, int*, BOOL*, wchar_t*, int);
  auto last = reinterpret_cast<LastCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "StandInLastCall")));
  ASSERT_NE(last, nullptr);
  // Each variable starts with a value other than the expected one, so a result that was not
  // written fails the checks below.
  BOOL check = FALSE, hadOptions = TRUE;
  int type = -1;
  wchar_t folder[512] = {};
  ASSERT_TRUE(last(&check, &type, &hadOptions, folder, 512));
  EXPECT_TRUE(check);
  EXPECT_EQ(type, 0);
  EXPECT_FALSE(hadOptions);
  EXPECT_EQ(std::wstring(folder), profile);

  // A library without the entry point, or none at all, is no runtime, and no crash.
  fs::path noEntry = besideThisTest(L"webview2_client_noentry.dll");
  ASSERT_TRUE(fs::exists(noEntry));
  ClientLibrary broken{install(dir_ / "Broken" / "120.0.2210.91", noEntry).wstring()};
  // The file is a loadable library that lacks the entry point, so loading succeeds and the lookup
  // fails. The missing file further down fails one stage earlier, with a different text.
  EXPECT_EQ(StartRuntime(broken, profile, done.get(), &why),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(why.find("has no environment entry point"), std::string::npos) << why;
  ClientLibrary missing{(dir_ / "nothing.dll").wstring()};
  EXPECT_TRUE(FAILED(StartRuntime(missing, profile, done.get(), &why)));
  EXPECT_EQ(why.rfind("cannot load ", 0), 0u) << why;
  // Still the one answer from the first start: a start that fails at once reports by its return
  // value and leaves the handler alone.
  EXPECT_EQ(answers, 1);
}

TEST_F(Win32RuntimeInstall, ARuntimeThatRefusesToStartMeansTheConsole) {
  registerVersion(L"120.0.2210.91");
  install(dir_ / "Application" / "120.0.2210.91");
  auto start = [this](const std::wstring& dir,
                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done,
                      std::string* why) -> long {
    auto lib = FindClientLibrary(regs(), ClientArch(), why);
    // The locator has already written the reason into why, so the failure code alone is enough
    // here.
    if (!lib) return E_FAIL;
    return StartRuntime(*lib, dir, done, why);
  };
  std::string err;
  std::unique_ptr<WebView> v(NewWin32WebViewWith(Rig::options(), start, 2s, &err));
  EXPECT_EQ(v.get(), nullptr);
  // The refusal arrives while the start function is still running, before the host has begun to
  // wait. It has to be remembered and reported as the reason, not lost until the two-second limit.
  EXPECT_EQ(err, "webview2 runtime not available: the runtime did not start (0x80004004)");
  EXPECT_EQ(launcherWindowsOfThisThread(), 0);
}

TEST(Win32Runtime, WithoutAnInstalledRuntimeTheWindowIsNotAvailable) {
  std::string why;
  // The result depends on the machine, so the test runs where the locator finds nothing and is
  // skipped elsewhere.
  if (FindClientLibrary(DefaultRegistrations(), ClientArch(), &why)) {
    GTEST_SKIP() << "a WebView2 runtime is installed here";
  }
  std::string err;
  std::unique_ptr<WebView> v(NewWin32WebView(Rig::options(), &err));
  EXPECT_EQ(v.get(), nullptr);
  EXPECT_EQ(err.rfind("webview2 runtime not available: ", 0), 0u) << err;
  // The locator's own explanation has to survive in the message, after the fixed beginning that
  // selects the console.
  EXPECT_NE(err.find("not installed"), std::string::npos) << err;
}

}  // namespace
}  // namespace app

#endif  // _WIN32
