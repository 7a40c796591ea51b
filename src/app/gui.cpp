#include "app/gui.h"

#include <filesystem>
#include <utility>

#include "app/app.h"
#include "app/assets.h"
#include "app/buildinfo.h"
#include "app/options.h"
#include "app/theme.h"
#include "app/window.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/platform.h"

namespace app {

namespace {

constexpr char kUserDataFolder[] = "tolvanex-webview2";

using base::ScopeExit;

// Why the window could not be used goes to the diagnostic log before the console takes over:
// the console run itself does not say.
base::Status noWindow(const std::function<void(const std::string&)>& log, const std::string& why) {
  if (log) log("launcher window unavailable (" + why + "); running in the console");
  return base::Fail(base::Error(ErrNoWebView));
}

}  // namespace

std::string userDataDir() {
  std::filesystem::path tmp = std::filesystem::absolute(platform::TempDir());
  return (tmp / kUserDataFolder).string();
}

std::string fileURL(const std::string& path) {
  std::string url = "file://";
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) url += '/';  // a drive letter path
  return url + base::PercentEncode(base::ReplaceAll(path, "\\", "/"), "/:");
}

base::Status openWindow(const std::shared_ptr<patcher::Client>& client,
                        const Launcher::Options& opts, Launcher::Hooks hooks,
                        const ViewWrapper& wrap) {
  const patcher::Config cfg = client->Config();
  const auto log = hooks.log;
  Theme theme = TRY(loadTheme(cfg.Dir));

  const std::string userData = userDataDir();
  const std::string staging = userData + "/ui";
  std::string page = TRY_WRAP(
      theme.stage(staging, builtinPage(), builtinStylesheet(), builtinScripts(), opts.lang),
      "stage launcher page");

  auto module = windowModule();
  if (!module) return noWindow(log, module.error().Message());
  ViewOptions vo;
  vo.title = kDisplayName;
  vo.width = theme.Window.Width;
  vo.height = theme.Window.Height;
  vo.frameless = theme.Window.Frameless;
  if (theme.files.contains("icon.png")) vo.icon = staging + "/theme/icon.png";
  vo.userDataDir = userData;
  std::string why;
  std::shared_ptr<WebView> view((*module)->create(&vo, &why));
  if (!view) return noWindow(log, why);
  ScopeExit destroy{[&] { view->Destroy(); }};
  if (wrap) view = wrap(view);

  hooks.themeView = [theme = std::move(theme), version = hooks.version] {
    return themeView(theme, version);
  };
  auto l = Launcher::New(client, view, opts, std::move(hooks));
  l->bind();
  view->Navigate(fileURL(page));

  RunEnd end = view->Run();
  switch (end.kind) {
    case RunEnd::kClosed:
      return {};
    case RunEnd::kNoStart:
      return noWindow(log, end.why);
    case RunEnd::kWebFailed:
      return base::Fail("launcher window: " + end.why);
  }
  return {};
}

base::Status runGUI(const std::shared_ptr<patcher::Client>& client, const Options& opts) {
  installWindowMessageBox();
  Launcher::Options window;
  window.noLaunch = opts.nolaunch;
  window.reset = opts.reset;
  window.autoPlay = opts.autoplay;
  window.preview = opts.preview;
  window.lang = resolveLang(opts.lang, client->Config().Lang);
  return openWindow(client, window, Launcher::DefaultHooks());
}

}  // namespace app
