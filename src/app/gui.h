// The launcher window: theme, staged page, web view window and controller, run until the
// window closes. runGUI (app.h) is the production entry; openWindow lets tests watch the real
// window and replace the controller's outside effects.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/controller.h"
#include "app/webview.h"
#include "base/error.h"

namespace app {

// Gives a test the real view before the controller binds to it; the answer is the view the
// controller then uses (usually a recorder that forwards to the real one).
using ViewWrapper = std::function<std::shared_ptr<WebView>(std::shared_ptr<WebView>)>;

base::Status openWindow(const std::shared_ptr<patcher::Client>& client,
                        const Launcher::Options& opts, Launcher::Hooks hooks,
                        const ViewWrapper& wrap = {});

// The web view's profile folder: "tolvanex-webview2" in the temporary folder.
std::string userDataDir();
// Where the page is staged for the client folder clientDir: a folder "ui-" + 16 hexadecimal
// digits (from the client folder's resolved path) in the profile folder. Removed when the
// window closes.
std::string stagingDir(const std::string& clientDir);

// A file: URL for an absolute path. Backslashes become slashes; bytes outside the URL's
// unreserved set are percent-encoded, so spaces, non-ASCII letters, "#" and "?" in a path
// still name the file.
std::string fileURL(const std::string& path);

}  // namespace app
