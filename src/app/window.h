// Loading the window module (window_module.h) and the message box that goes with it.
//
// The module is loaded at most once per process, on first use, from the executable's folder
// (then the loader's usual search path). Safe to call from any thread; the module's own entry
// points are for the start-up thread only.
#pragma once

#include <string>

#include "app/window_module.h"
#include "base/error.h"

namespace app {

// The module's entry points, or why it could not be loaded (missing, or GTK and WebKitGTK
// not installed).
base::Result<const WindowModule*> windowModule();

// Loads the module from this path instead; for tests, whose executable does not sit beside
// it. Call before the first windowModule().
void SetWindowModuleForTest(std::string path);

// Routes the program's message boxes to a GTK dialog when a display is available. The module
// is only loaded when a box is first shown, so this costs nothing at start.
void installWindowMessageBox();

}  // namespace app
