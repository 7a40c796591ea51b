// The window module: the GTK and WebKitGTK side of the launcher window, built as a shared
// object that the executable loads at run time ("libzorva-window.so" beside it).
//
// Keeping GTK out of the executable's link lets the launcher start on a machine that has no
// window system libraries at all; it then runs its console. The module exports one C function
// that hands back a table of entry points; the table's `abi` must equal kWindowModuleABI.
//
// Every entry point runs on the thread that called `init` first (the start-up thread); the
// module refuses (false or null) when called from any other.
#pragma once

#include <string>

#include "app/webview.h"

namespace app {

inline constexpr int kWindowModuleABI = 2;
inline constexpr char kWindowModuleFile[] = "libzorva-window.so";
inline constexpr char kWindowModuleSymbol[] = "zorva_window_module";

struct WindowModule {
  int abi;
  // Connects to the display once; false when there is none.
  bool (*init)();
  // A new web view window, or null with *err set when none can be made (no display, the web
  // engine's helper programs missing, ...).
  WebView* (*create)(const ViewOptions* opts, std::string* err);
  // A modal error box; false when it could not be shown.
  bool (*messageBox)(const char* caption, const char* text);
};

}  // namespace app

extern "C" const app::WindowModule* zorva_window_module();
