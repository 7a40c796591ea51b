// The executable's front ends and the calls between them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace patcher {
class Client;
}

namespace app {

// The error runGUI answers when no web view window can be made; the console runs instead.
inline constexpr base::ErrorId ErrNoWebView{"webview2 runtime not available"};

struct Options;

// Shows the launcher window with the command line's options; returns when it has closed.
base::Status runGUI(const std::shared_ptr<patcher::Client>& client, const Options& opts);
// The whole console run.
base::Status runConsole(const std::shared_ptr<patcher::Client>& client, bool noLaunch, bool check,
                        bool reset);
// Writes the built-in theme to <dir>/theme; answers the folder written to.
base::Result<std::string> exportTheme(const std::string& dir);

// One modal error box for the whole program; false when it could not be shown.
bool messageBox(const std::string& caption, const std::string& text);
// The failure report: "ERROR: " + message in a box, else on standard output with a wait for
// Enter; ends the process with exit code 1.
[[noreturn]] void fail(const base::Error& err);

}  // namespace app
