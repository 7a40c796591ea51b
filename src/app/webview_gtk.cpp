// The launcher window on GTK 3 and WebKitGTK 4.1. Built into the window module
// (libzorva-window.so), never into the executable; see window_module.h.
//
// Page calls arrive through one script message handler with reply ("zorva"): a small script
// injected at document start defines each bound function as a wrapper that posts
// "<name>\n<JSON arguments>" and parses the JSON text the host replies with. Each call is
// answered from inside the signal handler, so calls are handled one at a time on the main
// thread, in the order the page made them.
//
// Dispatch feeds a locked queue that an idle source drains on the main loop. The queue lives
// in a shared block that the idle source holds a reference to, so a dispatch racing the
// view's destruction touches nothing that is gone.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/window_module.h"

namespace app {
namespace {

constexpr char kHandler[] = "zorva";
// How often the page may lose its web process before the window gives up on it.
constexpr int kMaxWebProcessRestarts = 3;
// How often a failed load of the page is started again before the window gives up on it.
constexpr int kMaxPageLoadRetries = 3;

std::once_flag gInitOnce;
bool gInitOK = false;
std::thread::id gMainThread;

bool onMainThread() { return gInitOK && std::this_thread::get_id() == gMainThread; }

bool initDisplay() {
  std::call_once(gInitOnce, [] {
    gMainThread = std::this_thread::get_id();
    gInitOK = gtk_init_check(nullptr, nullptr);
  });
  return onMainThread();
}

// WebKit aborts the whole process when it cannot spawn its helper programs, so look for them
// before making a view. They sit in a folder named after the library, beside it; dladdr is
// the one way to learn where the loader found that library, which GLib does not offer.
std::string missingHelper() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";  // cannot tell; let WebKit try
  }
  std::string lib = info.dli_fname;
  auto slash = lib.rfind('/');
  if (slash == std::string::npos) return "";
  std::string dir = lib.substr(0, slash) + "/webkit2gtk-4.1/";
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::string path = dir + helper;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return path;
  }
  return "";
}

struct DispatchQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;
};

class GtkWebView final : public WebView {
 public:
  GtkWebView() : queue_(std::make_shared<DispatchQueue>()) {}
  ~GtkWebView() override { Destroy(); }

  bool open(const ViewOptions& o, std::string* err);

  void Bind(const std::string& name, Binding fn) override;
  void Dispatch(std::function<void()> fn) override;
  void Eval(const std::string& script) override;
  void Navigate(const std::string& url) override;
  RunEnd Run() override;
  bool Snapshot(const std::string& pngPath) override;
  void Terminate() override;
  void Destroy() override;
  void Drag() override;
  void Minimize() override;
  uintptr_t Handle() override { return reinterpret_cast<uintptr_t>(window_); }

 private:
  static gboolean drain(gpointer data);
  static gboolean onCall(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                         gpointer self);
  static void onWindowDestroyed(GtkWidget*, gpointer self);
  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;  // no browser menu over the launcher page
  }
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);

  void quit(RunEnd::Kind kind, std::string why);
  void installScript();

  std::shared_ptr<DispatchQueue> queue_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::map<std::string, Binding> bindings_;
  bool running_ = false;
  bool destroyed_ = false;
  bool loaded_ = false;  // the first page finished loading
  bool loadFailed_ = false;  // the load under way failed (WebKit still reports it finished)
  int restarts_ = 0;
  int loadRetries_ = 0;
  RunEnd end_;
  // The launcher page as WebKit spells it: taken from the navigation Navigate starts.
  std::string page_;
  bool ownNavigation_ = false;
  std::function<void(const std::string&)> openLink_;
  // The press that a drag call follows: GTK needs its button, position and time.
  guint pressButton_ = 0;
  gdouble pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
};

bool GtkWebView::open(const ViewOptions& o, std::string* err) {
  if (auto helper = missingHelper(); !helper.empty()) {
    *err = "web engine helper missing: " + helper;
    return false;
  }
  std::string cacheDir = o.userDataDir + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", o.userDataDir.c_str(),
                                      "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local page: no need for a browser's page and resource caches.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::zorva", G_CALLBACK(onCall), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                       "user-content-manager", content_, nullptr));
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Compositing on the CPU costs several times the processor time of plain painting for the
  // same page, and the page needs no 3D.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  openLink_ = o.openLink;
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, o.title.c_str());
  // Inside the monitor's work area, clear of panels and docks.
  ScreenRect work;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    work = {area.x, area.y, area.width, area.height};
  }
  const ScreenRect at = PlaceWindow(work, o.width, o.height);
  gtk_window_set_default_size(win, at.width, at.height);
  if (!o.icon.empty()) gtk_window_set_icon_from_file(win, o.icon.c_str(), nullptr);
  if (o.frameless) {
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    gtk_widget_set_size_request(window_, at.width, at.height);
  }
  gtk_window_move(win, at.x, at.y);
  g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return true;
}

void GtkWebView::Bind(const std::string& name, Binding fn) {
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '_') return;  // names are written into script as they are
  }
  bindings_[name] = std::move(fn);
  installScript();
}

void GtkWebView::installScript() {
  if (content_ == nullptr) return;
  std::string names;
  for (const auto& [name, fn] : bindings_) names += (names.empty() ? "\"" : ",\"") + name + "\"";
  std::string src =
      "(function(){var "
      "h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
      std::string(kHandler) + ";if(!h)return;[" + names +
      "].forEach(function(n){window[n]=function(){var a=Array.prototype.slice.call(arguments);"
      "return h.postMessage(n+\"\\n\"+JSON.stringify(a)).then(function(r){return "
      "JSON.parse(r);});};});})();";
  webkit_user_content_manager_remove_all_scripts(content_);
  WebKitUserScript* script =
      webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

gboolean GtkWebView::onCall(WebKitUserContentManager*, JSCValue* msg,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  std::string text;
  if (jsc_value_is_string(msg)) {
    char* s = jsc_value_to_string(msg);
    text = s ? s : "";
    g_free(s);
  }
  auto nl = text.find('\n');
  std::string name = text.substr(0, nl);
  std::string args = nl == std::string::npos ? "[]" : text.substr(nl + 1);
  auto it = v->bindings_.find(name);
  if (it == v->bindings_.end()) {
    webkit_script_message_reply_return_error_message(reply, ("no host function " + name).c_str());
    return TRUE;
  }
  CallResult r = it->second(args);
  if (!r.ok) {
    webkit_script_message_reply_return_error_message(reply, r.text.c_str());
    return TRUE;
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(msg), r.text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void GtkWebView::Dispatch(std::function<void()> fn) {
  std::lock_guard lock(queue_->mu);
  if (queue_->closed) return;
  queue_->items.push_back(std::move(fn));
  if (queue_->scheduled) return;
  queue_->scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<DispatchQueue>(queue_),
                  [](gpointer p) { delete static_cast<std::shared_ptr<DispatchQueue>*>(p); });
}

gboolean GtkWebView::drain(gpointer data) {
  auto& q = **static_cast<std::shared_ptr<DispatchQueue>*>(data);
  // Run a bounded batch, then let the loop paint and take input before the rest.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mu);
      if (q.closed || q.items.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    fn();
    if (std::chrono::steady_clock::now() >= until) return G_SOURCE_CONTINUE;
  }
}

void GtkWebView::Eval(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                    WebKitPolicyDecisionType type, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own choice
  }
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
  const char* raw = r ? webkit_uri_request_get_uri(r) : nullptr;
  const std::string uri = raw ? raw : "";
  NavigationAction what;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    what = DecideNavigation("", uri);  // never a second window
  } else if (std::exchange(v->ownNavigation_, false)) {
    v->page_ = uri;
    what = NavigationAction::kAllow;
  } else {
    what = DecideNavigation(v->page_, uri);
  }
  if (what == NavigationAction::kAllow) return FALSE;
  webkit_policy_decision_ignore(d);
  if (what == NavigationAction::kOpenInBrowser && v->openLink_) v->openLink_(uri);
  return TRUE;
}

void GtkWebView::Navigate(const std::string& url) {
  if (view_ == nullptr) return;
  ownNavigation_ = true;
  webkit_web_view_load_uri(view_, url.c_str());
}

RunEnd GtkWebView::Run() {
  if (window_ == nullptr) return end_;
  running_ = true;
  gtk_main();
  running_ = false;
  return end_;
}

void GtkWebView::quit(RunEnd::Kind kind, std::string why) {
  if (end_.kind == RunEnd::kClosed) end_ = RunEnd{kind, std::move(why)};
  Terminate();
}

bool GtkWebView::Snapshot(const std::string& pngPath) {
  if (window_ == nullptr) return false;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw == nullptr) return false;
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  if (shot == nullptr) return false;
  gboolean ok = gdk_pixbuf_save(shot, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

void GtkWebView::Terminate() {
  if (running_ && gtk_main_level() > 0) gtk_main_quit();
}

void GtkWebView::Destroy() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    queue_->items.clear();
  }
  // The last owner may let go on a background task; GTK objects are only touched on the main
  // thread, and the process is ending by then anyway.
  if (!onMainThread() || destroyed_) return;
  destroyed_ = true;
  if (window_ != nullptr) {
    GtkWidget* w = window_;
    gtk_widget_destroy(w);  // clears window_ and view_ through onWindowDestroyed
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
  // Let the destruction reach the display before the process goes on (or ends).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkWebView::onWindowDestroyed(GtkWidget*, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  if (v->view_ != nullptr) g_signal_handlers_disconnect_by_data(v->view_, v);
  v->window_ = nullptr;
  v->view_ = nullptr;
  v->Terminate();
}

gboolean GtkWebView::onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  if (v->view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(v->view_));
  return FALSE;
}

gboolean GtkWebView::onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  v->pressButton_ = ev->button;
  v->pressX_ = ev->x_root;
  v->pressY_ = ev->y_root;
  v->pressTime_ = ev->time;
  return FALSE;
}

void GtkWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  if (ev == WEBKIT_LOAD_STARTED) v->loadFailed_ = false;
  if (ev == WEBKIT_LOAD_FINISHED && !v->loadFailed_) v->loaded_ = true;
}

// WebKit can fail a load of the local page by itself ("WebKit encountered an internal error"
// on a busy machine), and then shows an error page that no host function answers. The page is
// loaded again a few times; after that the loop ends with the reason rather than leaving the
// player in front of a window that never comes to life.
gboolean GtkWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  // A load that another navigation replaced, or a page that is not ours, is none of this.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      uri == nullptr || DecideNavigation(v->page_, uri) != NavigationAction::kAllow) {
    return FALSE;
  }
  v->loadFailed_ = true;
  const std::string what = error != nullptr ? error->message : "unknown error";
  if (++v->loadRetries_ > kMaxPageLoadRetries) {
    v->quit(v->loaded_ ? RunEnd::kWebFailed : RunEnd::kNoStart, "page could not load: " + what);
    return TRUE;
  }
  g_printerr("page load failed (%s); loading it again\n", what.c_str());
  // From the main loop, once WebKit is done reporting this load.
  v->Dispatch([v, again = std::string(uri)] {
    if (v->view_ != nullptr) webkit_web_view_load_uri(v->view_, again.c_str());
  });
  return TRUE;
}

// A web process that dies is replaced by reloading the page; one that dies before the page
// ever loaded, or keeps dying, ends the loop with a reason instead of taking the launcher down.
void GtkWebView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  if (!v->loaded_) {
    v->quit(RunEnd::kNoStart, std::string("web process could not start (") + why + ")");
    return;
  }
  if (++v->restarts_ > kMaxWebProcessRestarts) {
    v->quit(RunEnd::kWebFailed, std::string("web process ") + why + " repeatedly");
    return;
  }
  g_printerr("web process %s; reloading the page\n", why);
  webkit_web_view_reload(v->view_);
}

void GtkWebView::Drag() {
  if (window_ == nullptr || pressButton_ == 0) return;
  // Only while the button of the press is still down; a late call after release would
  // otherwise glue the window to the pointer.
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (gw == nullptr || pointer == nullptr) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  guint held =
      pressButton_ >= 1 && pressButton_ <= 5 ? (GDK_BUTTON1_MASK << (pressButton_ - 1)) : 0;
  if ((mask & held) == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(pressButton_),
                             static_cast<gint>(pressX_), static_cast<gint>(pressY_), pressTime_);
}

void GtkWebView::Minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

WebView* createView(const ViewOptions* opts, std::string* err) {
  if (!initDisplay()) {
    *err = "no display";
    return nullptr;
  }
  auto* v = new GtkWebView();
  if (!v->open(*opts, err)) {
    delete v;
    return nullptr;
  }
  return v;
}

bool messageBox(const char* caption, const char* text) {
  if (!initDisplay()) return false;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), caption);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return true;
}

const WindowModule kModule{kWindowModuleABI, initDisplay, createView, messageBox};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) const app::WindowModule* zorva_window_module() {
  return &app::kModule;
}
