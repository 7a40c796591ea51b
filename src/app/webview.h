// The web view window that shows the launcher page, as the rest of the program sees it.
//
// A WebView owns one top-level window whose whole client area is a web view. It is made and
// used on the window thread (the start-up thread, which runs the message loop); the only
// method that may be called from any other thread is Dispatch, which queues work for the
// window thread. Queued functions run one after another in the order they were queued.
//
// The GTK implementation lives in a module loaded at run time (webview_gtk.cpp, see
// window_module.h), so the launcher starts, and runs its console, on a machine without GTK or
// WebKitGTK. Tests use a stand-in that records what the controller asks of it.
//
// This header is shared by the executable and the module: it uses only the standard library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace app {

struct ViewOptions {
  std::string title;
  int width = 960;  // outer size in pixels
  int height = 620;
  bool frameless = false;   // the page draws its own title strip
  std::string icon;         // path of a PNG for the window icon; empty: none
  std::string userDataDir;  // the web view's profile and cache
  // Where an http or https link goes that the page follows or opens in a new window: the
  // player's browser. Empty: nowhere. Window thread.
  std::function<void(const std::string& url)> openLink;
};

// A screen rectangle in pixels; the work area is the part of a monitor that panels and the
// task bar leave free.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Where a window of this size goes: centred in the work area, and never beyond it, so a task
// bar cannot cover the bottom of the page (Play and the account line are there). A window
// larger than the work area is shrunk to it; the page's layout gives way in its panels. An
// empty work area (none known) leaves the size and puts the window at the origin.
inline ScreenRect PlaceWindow(const ScreenRect& work, int width, int height) {
  if (work.width <= 0 || work.height <= 0) return {0, 0, width, height};
  const int w = width < work.width ? width : work.width;
  const int h = height < work.height ? height : work.height;
  return {work.x + (work.width - w) / 2, work.y + (work.height - h) / 2, w, h};
}

// What the window does with a navigation it did not start itself. Only the launcher page
// itself may be shown (reloaded, or moved to a fragment of it): the host functions are bound on
// every page, so anything else, such as a file dropped on the window, must not replace it.
// Links to the web go to the player's browser instead.
enum class NavigationAction { kAllow, kOpenInBrowser, kRefuse };

inline NavigationAction DecideNavigation(const std::string& page, const std::string& uri) {
  if (!page.empty() && uri.compare(0, page.size(), page) == 0 &&
      (uri.size() == page.size() || uri[page.size()] == '#')) {
    return NavigationAction::kAllow;
  }
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0)
    return NavigationAction::kOpenInBrowser;
  return NavigationAction::kRefuse;
}

// The answer of a bound function: on success `text` is the JSON encoding of the result; on
// failure it is the error text the page's promise is rejected with.
struct CallResult {
  bool ok = true;
  std::string text;
};

// How a message loop ended.
struct RunEnd {
  enum Kind {
    kClosed,     // Terminate, or the window was closed
    kNoStart,    // the page never loaded: its web process died, or its load kept failing
    kWebFailed,  // the web process kept dying, or a reload kept failing, once the page was in use
  };
  Kind kind = kClosed;
  std::string why;  // for the last two
};

class WebView {
 public:
  // Receives the call's arguments as a JSON array text.
  using Binding = std::function<CallResult(const std::string& argsJSON)>;

  virtual ~WebView() = default;

  // Makes a global function `name` in every page loaded afterwards; a call returns a promise
  // of the binding's result. The binding runs on the window thread, one call at a time.
  virtual void Bind(const std::string& name, Binding fn) = 0;
  // Queues fn to run on the window thread. Any thread. Dropped once the view is destroyed.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Runs script in the current page. Window thread.
  virtual void Eval(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // The message loop; returns once Terminate has run or the window was closed, or when the
  // view gave up on its web process.
  virtual RunEnd Run() = 0;
  // Ends the message loop. Window thread, so other threads reach it through Dispatch.
  virtual void Terminate() = 0;
  // Releases the view and its window; Dispatch does nothing afterwards.
  virtual void Destroy() = 0;

  // Window actions, window thread.
  virtual void Drag() = 0;  // move the window with the held mouse button
  virtual void Minimize() = 0;
  // The native window handle, for logs and platform calls.
  virtual uintptr_t Handle() = 0;
  // Writes what the window shows as a PNG file; false when it cannot. For review shots.
  virtual bool Snapshot(const std::string& pngPath) = 0;
};

}  // namespace app
