// The launcher window on Windows: a top-level window whose client area is a WebView2 view
// (webview_win.cpp), reached through the WebView interface of webview.h.
//
// Made and used on the window thread (the start-up thread, which runs the message loop);
// Dispatch is the one method for other threads. Creating the view initialises COM for that
// thread as a single-threaded apartment.
#pragma once

#if defined(_WIN32)

#include <chrono>
#include <functional>
#include <string>

#include "app/webview.h"

namespace app {

namespace wv2 {
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
}

// A new launcher window with the installed WebView2 runtime, or null with *err set: the text
// starts with "webview2 runtime not available" when the runtime is missing or did not start
// within kWin32StartLimit (then the console runs instead), and says why after a colon.
// The window takes the executable's icon group resource 2; opts.icon is not used.
WebView* NewWin32WebView(const ViewOptions& opts, std::string* err);

// A modal error box (MB_OK | MB_ICONERROR). Its owner is `owner` (an HWND) or, when that is
// null, the launcher window if one is open on the calling thread. False when it could not be
// shown.
bool Win32MessageBox(void* owner, const std::string& caption, const std::string& text);

// How long the runtime may take to bring up the web view before the launcher gives up on it. A
// first start in a new profile takes several seconds; a runtime that has not answered by this is
// not going to, and the console is better than a launcher that never appears.
inline constexpr std::chrono::seconds kWin32StartLimit{30};

// For tests: the same window with the environment started by `start` (which must answer
// through `done` as the runtime does, or fail at once) and another start limit.
using Win32EnvironmentStart = std::function<long(
    const std::wstring& userDataDir,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done, std::string* why)>;
WebView* NewWin32WebViewWith(const ViewOptions& opts, const Win32EnvironmentStart& start,
                             std::chrono::milliseconds startLimit, std::string* err);

}  // namespace app

#endif  // _WIN32
