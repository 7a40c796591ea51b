// Process entry: options, start-up clean-up, settings, the engine handle, and the choice
// between theme export, window and console.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/folderlock.h"
#include "app/options.h"
#include "app/selfupdate.h"
#include "app/window.h"
#include "base/strings.h"
#include "patcher/patcher.h"
#include "patcher/selfupdate.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // UTF-8 words on every system; Windows hands argv over in its ANSI code page.
  std::vector<std::string> words = platform::StartProgram(argc, argv);
  std::vector<char*> wordPtrs;
  for (auto& w : words) wordPtrs.push_back(w.data());
  wordPtrs.push_back(nullptr);
  argc = static_cast<int>(words.size());
  argv = wordPtrs.data();
  auto exe = platform::ExecutablePath();
  std::string dirDefault = exe ? fs::path(*exe).parent_path().string() : ".";
  std::string prog = argc > 0 ? fs::path(argv[0]).filename().string() : "ZorvaRO-Launcher";

  app::SetOriginalArgs(argc, argv);  // a self-update restarts the new build with these
  app::installWindowMessageBox();    // loads the window module only when a box is shown
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::Options opts;
  auto parsed = app::ParseOptions(args, dirDefault, opts);
  if (parsed.kind == app::ParseOutcome::kHelp) {
    std::fputs(app::Usage(prog, dirDefault).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == app::ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), app::Usage(prog, dirDefault).c_str());
    return 2;
  }

  if (opts.exportTheme) {
    auto dir = app::exportTheme(opts.dir);
    if (!dir) app::fail(dir.error());
    std::string text = "Theme files written to " + *dir +
                       "\nEdit theme.css / theme.json or replace the images; see README.md there.";
    if (!app::messageBox(std::string(app::kDisplayName) + " patcher", text)) {
      std::printf("%s\n", text.c_str());
    }
    return 0;
  }

  // From here on the launcher may change the client folder (the self-update's leftovers, the
  // settings and state of an older build, then the run): one launcher at a time. A check only
  // reads, and leaves the folder exactly as it found it, lock file included.
  if (!opts.check) {
    if (auto locked = app::LockClientFolder(opts.dir); !locked) app::fail(locked.error());
  }

  if (exe) patcher::CleanupSelfUpdate(*exe);

  patcher::Config cfg = patcher::LoadConfig(opts.dir, app::BuildServerURL(), app::kDefaultExe,
                                            opts.server, app::BuildSiteURL());
  cfg.Key = app::BuildSigningKey();
  auto client = patcher::Client::New(cfg);

  if (!opts.console && !opts.check) {
    auto st = app::runGUI(client, opts);
    if (st) {
      // Closing the window ends the process even while a run is under way; leaving without
      // static destructors keeps those tasks from touching torn-down globals.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (!base::Is(st.error(), app::ErrNoWebView)) app::fail(st.error());
  }
  auto st = app::runConsole(client, opts.nolaunch, opts.check, opts.reset);
  if (!st) app::fail(st.error());
  return 0;
}
