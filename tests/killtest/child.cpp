// One launcher run, as the console would do it, without the console: fetch the manifest and
// run the plan. Usage: killtest_child <client folder> <server URL> [list | N | "STEP KIND PHASE#K"]
// "list" prints one line per progress report ("STEP KIND PHASE"). With N the process kills
// itself with SIGKILL on its N-th report; with "STEP KIND PHASE#K" on the K-th report of that
// line, so a kill lands in a given phase however the downloads happen to be chunked.
// "selfupdate" instead replaces <client folder>/ZorvaRO-Launcher with the manifest's launcher,
// as a launcher that finds a newer build does, after clearing what an earlier swap left.
// Exits 0 on success, 1 on a failed run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/run.h"
#include "patcher/selfupdate.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <server> [kill-at-report]\n", argv[0]);
    return 2;
  }
  patcher::Config cfg;
  cfg.Dir = argv[1];
  cfg.Server = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool list = mode == "list";
  long killAt = 0, killOccurrence = 0;
  std::string killLine;
  if (auto hash = mode.rfind('#'); hash != std::string::npos) {
    killLine = mode.substr(0, hash);
    killOccurrence = std::strtol(mode.c_str() + hash + 1, nullptr, 10);
  } else if (!list) {
    killAt = std::strtol(mode.c_str(), nullptr, 10);
  }
  auto client = patcher::Client::New(cfg);

  base::Context ctx;
  auto m = patcher::FetchManifest(*client, ctx);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Message().c_str());
    return 1;
  }
  if (mode == "selfupdate") {
    const std::string exe = cfg.Dir + "/ZorvaRO-Launcher";
    patcher::CleanupSelfUpdate(exe);
    auto offered = patcher::LauncherFor(*m, platform::ExecutablePlatform());
    if (!offered) return 1;
    if (auto st = patcher::UpdateSelf(*client, ctx, *offered, exe, nullptr); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  long reports = 0;
  auto st = patcher::Run(*client, 
      ctx, false,
      [&](const patcher::Progress& p) {
        std::string line =
            std::to_string(p.Index) + " " + p.Kind + " " + std::string(patcher::ToString(p.Phase));
        if (++reports == killAt) ::kill(::getpid(), SIGKILL);
        if (line == killLine && --killOccurrence == 0) ::kill(::getpid(), SIGKILL);
        if (list) std::printf("%s\n", line.c_str());
      },
      *m);
  std::printf("# %ld reports\n", reports);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
