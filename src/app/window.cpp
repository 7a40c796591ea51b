#include "app/window.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/pathname.h"
#include "base/relpath.h"
#include "platform/file.h"
#ifdef _WIN32
#include "app/webview_win.h"
#endif
#include "platform/platform.h"

namespace app {

#ifdef _WIN32
// On Windows the window host is part of the executable: the WebView2 runtime it needs is found
// and started at run time, and its absence gives the console fallback.
namespace {
bool win32Init() { return true; }
WebView* win32Create(const ViewOptions* opts, std::string* err) {
  return NewWin32WebView(*opts, err);
}
bool win32MessageBox(const char* caption, const char* text) {
  return Win32MessageBox(nullptr, caption, text);
}
const WindowModule kWin32Module{kWindowModuleABI, &win32Init, &win32Create, &win32MessageBox};
}  // namespace

void SetWindowModuleForTest(std::string) {}

base::Result<const WindowModule*> windowModule() { return &kWin32Module; }

void installWindowMessageBox() {
  platform::SetMessageBoxHandler([](const std::string& caption, const std::string& text) {
    return Win32MessageBox(nullptr, caption, text);
  });
}
#else

namespace {
std::string& modulePathForTest() {
  static std::string path;
  return path;
}
}  // namespace

void SetWindowModuleForTest(std::string path) { modulePathForTest() = std::move(path); }

base::Result<const WindowModule*> windowModule() {
  static std::once_flag once;
  static const WindowModule* module = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::optional<base::Result<platform::Module> > loaded;
    if (!modulePathForTest().empty()) {
      loaded = platform::LoadModule(modulePathForTest());
    } else if (auto exe = platform::ExecutablePath()) {
      auto beside = base::JoinOwn(base::DirName(*exe), kWindowModuleFile);
      // A module beside the executable that fails to load (its GTK libraries missing) says
      // more than the search that follows.
      if (platform::Exists(beside)) loaded = platform::LoadModule(beside);
    }
    if (!loaded) loaded = platform::LoadModule(kWindowModuleFile);  // the system's search
    if (!*loaded) {
      failure = loaded->error().Message();
      return;
    }
    // The module stays loaded for the life of the process: GTK cannot be unloaded.
    auto entry =
        reinterpret_cast<const WindowModule* (*)()>((*loaded)->Symbol(kWindowModuleSymbol));
    const WindowModule* m = entry ? entry() : nullptr;
    if (m == nullptr || m->abi != kWindowModuleABI) {
      failure = std::string(kWindowModuleFile) + " does not match this launcher";
      return;
    }
    module = m;
  });
  if (module == nullptr) return base::Fail(failure);
  return module;
}

void installWindowMessageBox() {
  platform::SetMessageBoxHandler([](const std::string& caption, const std::string& text) {
    // Without a display GTK cannot show the box; loading it only to learn that costs a console
    // run some 45 MiB, more than everything else the run holds.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      return false;
    }
    auto m = windowModule();
    return m && (*m)->messageBox(caption.c_str(), text.c_str());
  });
}

#endif

}  // namespace app
