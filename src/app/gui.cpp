#include "app/gui.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/assets.h"
#include "app/buildinfo.h"
#include "app/options.h"
#include "app/theme.h"
#include "app/window.h"
#include "base/relpath.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/crypto.h"
#include "platform/file.h"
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

// Removes one folder (empty by then); its path has "/" before its last component.
void removeFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  if (auto parent = platform::Dir::Open(path.substr(0, slash)))
    (void)parent->Remove(path.substr(slash + 1));
}

// Removes what stage wrote into dir (the page, its stylesheet and scripts, the theme files
// named), then dir itself. Best effort: the next start in the same client folder rewrites it.
void removeStaged(const std::string& dir, const std::vector<std::string>& themeFiles) {
  std::vector<std::string> files = {"index.html", "ui.css"};
  for (const auto& f : builtinScripts()) files.emplace_back(f.path);
  for (const auto& name : themeFiles) files.push_back("theme/" + name);
  std::vector<std::string> folders = {"theme"};
  for (const std::string& rel : files) {
    if (!platform::RemoveIfExists(base::JoinOwn(dir, rel))) return;  // still in use: leave it
    for (size_t s = rel.rfind('/'); s != std::string::npos && s > 0; s = rel.rfind('/', s - 1))
      folders.push_back(rel.substr(0, s));
  }
  // Deepest first, each once.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/') ||
           (std::count(a.begin(), a.end(), '/') == std::count(b.begin(), b.end(), '/') && a < b);
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& f : folders) removeFolder(base::JoinOwn(dir, f));
  removeFolder(dir);
}

}  // namespace

std::string userDataDir() {
  // Made absolute by the platform, whose paths stay UTF-8: a profile such as C:\Users\José
  // must reach the disk as it is.
  const std::string tmp = platform::TempDir();
  auto real = platform::RealPath(tmp);
  return base::JoinOwn(real ? *real : tmp, kUserDataFolder);
}

std::string stagingDir(const std::string& clientDir) {
  // The same folder reached by another spelling (a link, another letter case on Windows) is the
  // same client folder.
  auto real = platform::RealPath(clientDir);
  const std::string key = real ? *real : clientDir;
  return base::JoinOwn(userDataDir(), "ui-" + base::Hex(platform::Sha256Sum(key)).substr(0, 16));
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
  // One staging folder per client folder: a launcher started in another client folder must
  // not rewrite or remove the files this window shows.
  const std::string staging = stagingDir(cfg.Dir);
  std::vector<std::string> themeFiles;
  for (const auto& [name, _] : theme.files) themeFiles.push_back(name);
  ScopeExit unstage{[&] { removeStaged(staging, themeFiles); }};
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
  vo.openLink = [open = hooks.openURL](const std::string& url) {
    if (open) (void)open(url);
  };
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
