#include "app/window.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace app {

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
    void* handle = nullptr;
    std::string tried;
    if (!modulePathForTest().empty()) {
      handle = dlopen(modulePathForTest().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) tried = dlerror();
    } else if (auto exe = platform::ExecutablePath()) {
      auto beside = (std::filesystem::path(*exe).parent_path() / kWindowModuleFile).string();
      handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr && std::filesystem::exists(beside)) tried = dlerror();
    }
    if (handle == nullptr) handle = dlopen(kWindowModuleFile, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // A module beside the executable that fails to load (its GTK libraries missing) says
      // more than the search that follows.
      const char* why = dlerror();
      failure =
          !tried.empty() ? tried : (why ? why : "cannot load " + std::string(kWindowModuleFile));
      return;
    }
    // The handle stays open for the life of the process: GTK cannot be unloaded.
    auto entry = reinterpret_cast<const WindowModule* (*)()>(dlsym(handle, kWindowModuleSymbol));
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

}  // namespace app
