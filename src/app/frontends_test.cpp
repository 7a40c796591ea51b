// The window, the console and the run plan alike: over a table of folder states, what the page
// is told is pending, what -check lists and what the run then installs are the same steps, and
// afterwards all three find nothing left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/controller_testutil.h"
#include "base/strings.h"
#include "patcher/patcher.h"

namespace app {
namespace {

using Json = nlohmann::json;
using Steps = std::vector<std::string>;  // "full" for the full client, "#N" for patch N

struct Front {
  bool needBase = false;
  int pending = 0;
};

// What the page is told: the full client or not, and how many steps.
Front pageView(const std::shared_ptr<patcher::Client>& c, bool reset) {
  Launcher::Options o;
  o.reset = reset;
  o.noLaunch = true;
  Json j = testing::Harness(c, o).State();
  return {j.value("needBase", false), j.value("pending", -1)};
}

// What -check lists, one step a line.
Steps consoleCheck(const std::shared_ptr<patcher::Client>& c, bool reset) {
  ::testing::internal::CaptureStdout();
  auto st = runConsole(c, /*noLaunch=*/true, /*check=*/true, reset);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st) << st.error().Message();
  Steps steps;
  for (const auto& line : base::Split(out, '\n')) {
    if (line.starts_with("  full client ")) steps.push_back("full");
    if (line.starts_with("  #")) steps.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return steps;
}

// What the run installs, from its progress reports.
Steps runSteps(const std::shared_ptr<patcher::Client>& c, bool reset) {
  base::Context ctx;
  auto m = patcher::FetchManifest(*c, ctx);
  EXPECT_TRUE(m) << m.error().Message();
  if (!m) return {};
  Steps steps;
  auto st = patcher::Run(*c, 
      ctx, reset,
      [&](const patcher::Progress& p) {
        std::string step = p.Kind == "base"               ? "full"
                           : p.Kind == "patch" && p.Patch ? "#" + std::to_string(p.Patch->ID)
                                                          : "";
        if (!step.empty() && (steps.empty() || steps.back() != step)) steps.push_back(step);
      },
      *m);
  EXPECT_TRUE(st) << st.error().Message();
  return steps;
}

TEST(FrontEnds, ThePageTheConsoleAndTheRunPlanTheSameSteps) {
  struct {
    const char* name;
    const char* state;  // the state file; nullptr: none
    bool game;          // the game's executable is in the folder
    bool reset;
    Steps want;
  } cases[] = {
      {"a folder without the game", nullptr, false, false, {"full", "#2", "#3"}},
      {"a game folder never patched here", nullptr, true, false, {"#1", "#2", "#3"}},
      {"up to date", R"({"applied":3,"base":"full.zip"})", true, false, {}},
      {"the game deleted after patching",
       R"({"applied":3,"base":"full.zip"})",
       false,
       false,
       {"full", "#2", "#3"}},
      {"a full client cut off while unpacking",
       R"({"applied":0,"unpacking":"full.zip"})",
       true,
       false,
       {"full", "#2", "#3"}},
      {"a reinstall cut off while unpacking over a patched folder",
       R"({"applied":3,"base":"full.zip","unpacking":"full.zip"})",
       true,
       false,
       {"full", "#2", "#3"}},
      {"-reset on an up-to-date folder",
       R"({"applied":3,"base":"full.zip"})",
       true,
       true,
       {"#1", "#2", "#3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SiteOptions so;
    so.base = true;
    testing::PatchSite site(so);
    if (!c.game) testing::fs::remove(site.ClientDir() + "/ragnarok.exe");
    if (c.state) testing::WriteAll(site.ClientDir() + "/" + patcher::kStateFile, c.state);

    const bool full = !c.want.empty() && c.want.front() == "full";
    Front page = pageView(site.NewClient(), c.reset);
    EXPECT_EQ(page.needBase, full);
    EXPECT_EQ(page.pending, static_cast<int>(c.want.size()));
    EXPECT_EQ(consoleCheck(site.NewClient(), c.reset), c.want);
    EXPECT_EQ(runSteps(site.NewClient(), c.reset), c.want);

    // Installed: nothing is left for any of them.
    page = pageView(site.NewClient(), false);
    EXPECT_FALSE(page.needBase);
    EXPECT_EQ(page.pending, 0);
    EXPECT_EQ(consoleCheck(site.NewClient(), false), Steps{});
  }
}

}  // namespace
}  // namespace app
