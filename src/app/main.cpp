// Process entry: options, start-up clean-up, settings, the engine handle, and the choice
// between theme export, window and console.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/folderlock.h"
#include "app/options.h"
#include "app/selfupdate.h"
#include "app/window.h"
#include "base/pathname.h"
#include "base/strings.h"
#include "minisig/minisig.h"
#include "patcher/floor.h"
#include "patcher/patcher.h"
#include "patcher/selfupdate.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // UTF-8 words on every system; Windows hands argv over in its ANSI code page.
  std::vector<std::string> words = platform::StartProgram(argc, argv);
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  auto exe = platform::ExecutablePath();
  std::string dirDefault = exe ? base::DirName(*exe) : ".";
  std::string prog = words.empty() ? "ZorvaRO-Launcher" : base::BaseName(words[0]);

  app::SetOriginalArgs(args);      // a self-update restarts the new build with these
  app::installWindowMessageBox();  // loads the window module only when a box is shown
  app::Options opts;
  auto parsed = app::ParseOptions(args, dirDefault, opts);
  if (parsed.kind != app::ParseOutcome::kRun) platform::UseParentConsole();
  if (parsed.kind == app::ParseOutcome::kHelp) {
    std::fputs(app::Usage(prog, dirDefault).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == app::ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), app::Usage(prog, dirDefault).c_str());
    return 2;
  }

  // Owners and players ask a build what it was made with; it touches no folder and no server.
  if (opts.buildInfo) {
    platform::UseParentConsole();
    std::fputs(app::BuildReport().c_str(), stdout);
    return 0;
  }

  if (opts.exportTheme) {
    auto dir = app::exportTheme(opts.dir);
    if (!dir) app::fail(dir.error());
    std::string text = "Theme files written to " + *dir +
                       "\nEdit theme.css / theme.json or replace the images; see README.md there.";
    if (!app::messageBox(std::string(app::kDisplayName) + " patcher", text)) {
      platform::UseParentConsole();
      std::printf("%s\n", text.c_str());
    }
    return 0;
  }

  // From here on the launcher may change the client folder (the self-update's leftovers, the
  // settings and state of an older build, then the run): one launcher at a time, and nothing
  // changes before the lock is held. A check only reads, and leaves the folder exactly as it
  // found it, lock file, leftovers and older names included.
  if (!opts.check) {
    if (auto locked = app::LockClientFolder(opts.dir); !locked) app::fail(locked.error());
    if (exe) patcher::CleanupSelfUpdate(*exe);
    patcher::AdoptLegacyFiles(opts.dir);
  }

  patcher::Config cfg = patcher::LoadConfig(opts.dir, app::BuildServerURL(), app::kDefaultExe,
                                            opts.server, app::BuildSiteURL());
  cfg.Key = app::BuildSigningKey();
  // The build's configure step checks the keys; a build that skipped it must not run unchecked.
  auto manifestKeys = minisig::ParsePublicKeys(app::BuildManifestKeys());
  if (!manifestKeys) app::fail(base::Wrap(manifestKeys.error(), "the build's manifest keys"));
  cfg.ManifestKeys = *std::move(manifestKeys);
  cfg.RequireExpires = app::BuildManifestRequiresExpires();
  cfg.ManifestFloorFile = patcher::UserFloorFile(cfg.Server);
  cfg.RecordManifestVersion = !opts.check;
  cfg.UserAgent = app::UserAgent();
  auto client = patcher::Client::New(cfg);

  if (!opts.console && !opts.check) {
    auto st = app::runGUI(client, opts);
    if (st) {
      // Closing the window ends the process even while a run is under way; leaving without
      // static destructors keeps those tasks from touching torn-down globals.
      std::fflush(nullptr);
      platform::EndProgram();
      std::_Exit(0);
    }
    if (!base::Is(st.error(), app::ErrNoWebView)) app::fail(st.error());
  }
  // Started from a Command Prompt or PowerShell, the console run prints there.
  platform::UseParentConsole();
  auto st = app::runConsole(client, opts.nolaunch, opts.check, opts.reset);
  if (!st) app::fail(st.error());
  return 0;
}
