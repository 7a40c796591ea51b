/*
 * Tests how a plan is made from a folder, its recorded state and a manifest. The helpers build
 * manifests with fixed, easily summed sizes, so the expected download, disk and work totals can be
 * derived from the patch numbers alone. The table test runs MakePlan on a temporary folder with or
 * without the game's executable and compares steps and totals. Smaller tests cover an empty full
 * client, the lifetime of a plan's records, the choice of executable name and the patch filter.
 */
#include "patcher/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/file.h"
#include "patcher/internal.h"
#include "patcher/patcher.h"
#include "testutil/files_testutil.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// An empty exe leaves the choice of executable to the manifest.
Config config(const std::string& dir, const std::string& exe = "") {
  Config c;
  c.Dir = dir;
  c.Server = "http://127.0.0.1:1/";
  c.Exe = exe;
  return c;
}

State state(int applied, const std::string& base, const std::string& unpacking = "") {
  return State{applied, base, unpacking};
}

// The full client takes 1000 bytes packed and 3000 unpacked and contains patches up to 40. Each
// patch is ten bytes times its number, so patch 41 has 410 bytes. The ids are used in the order
// given, duplicates included, which lets cases check that planning neither sorts nor merges.
Manifest manifest(bool withBase, std::vector<int> ids) {
  Manifest m;
  m.GameExe = base::RelPath::Parse("game.exe");
  if (withBase) {
    m.Base.emplace();
    m.Base->File = base::RelPath::Parse("full.zip");
    m.Base->Size = 1000;
    m.Base->Unpacked = 3000;
    m.Base->Through = 40;
  }
  for (int id : ids) {
    Patch p;
    p.ID = id;
    p.Name = "patch " + std::to_string(id);
    p.File = base::RelPath::Parse("p" + std::to_string(id) + ".grf");
    p.Size = id * 10;
    m.Patches.push_back(p);
  }
  return m;
}

// Both ends are included; range(41, 45) gives five numbers.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; i++) v.push_back(i);
  return v;
}

// Uses the same ten bytes per number as manifest(), so the two must change together. For 41 to 45
// the sum is 2150.
int64_t sizes(const std::vector<int>& ids) {
  int64_t s = 0;
  for (int id : ids) s += id * 10;
  return s;
}

// In the first case the folder is empty, so the full client is planned and patches count from its
// number, 40. Patches 41 to 45 add 2150 bytes, which gives a download of 1000 + 2150 = 3150, a
// disk need of 4000 + 4300 = 8300 and work of 5000 + 4300 = 9300.
TEST(Plan, Cases) {
  const auto all = range(1, 45);
  struct Case {
    const char* name;
    // Whether game.exe is put in the folder before planning.
    bool game;
    State state;
    Manifest m;
    bool wantBase;
    // Numbers of the planned patches, in the order their steps must appear.
    std::vector<int> wantPatches;
  } cases[] = {
      {"empty folder: full client, then patches above its number",
       false,
       {},
       manifest(true, all),
       true,
       range(41, 45)},
      {"installed from this full client", true, state(0, "full.zip"), manifest(true, all), false,
       range(41, 45)},
      {"installed from it and patched further", true, state(43, "full.zip"), manifest(true, all),
       false, range(44, 45)},
      {"not installed from a full client: its number is ignored", true, state(10, ""),
       manifest(true, all), false, range(11, 45)},
      {"installed from another full client", true, state(10, "old.zip"), manifest(true, all), false,
       range(11, 45)},
      {"the recorded name is compared case-sensitively", true, state(10, "FULL.zip"),
       manifest(true, all), false, range(11, 45)},
      {"game missing, no full client offered", false, state(3, ""), manifest(false, all), false,
       range(4, 45)},
      {"starting over on a folder with the game", true, {}, manifest(true, all), false, all},
      {"game missing and a stale record: the full client's number counts", false,
       state(45, "full.zip"), manifest(true, all), true, range(41, 45)},
      {"manifest order is kept", true, state(1, ""), manifest(false, {3, 2}), false, {3, 2}},
      {"duplicates are kept", true, state(1, ""), manifest(false, {2, 2, 1}), false, {2, 2}},
      {"nothing pending", true, state(45, ""), manifest(true, all), false, {}},
      // A run stopped while unpacking the full client: the game's executable may already be
      // there, and the numbers in the state describe a folder that is gone. The full client
      // again, then everything above its own number, never above the old number.
      {"stopped while unpacking over a patched folder", true,
       state(43, "full.zip", "full.zip"), manifest(true, all), true, range(41, 45)},
      {"stopped while unpacking into an empty folder", true, state(0, "", "full.zip"),
       manifest(true, all), true, range(41, 45)},
      {"stopped while unpacking, starting over", true, StartingOver(state(43, "full.zip",
       "full.zip")), manifest(true, all), true, range(41, 45)},
      {"stopped while unpacking, no full client offered any more", true,
       state(3, "full.zip", "full.zip"), manifest(false, all), false, range(4, 45)},
      {"no patches at all", true, state(0, ""), manifest(false, {}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.game) {
      // Planning only asks whether the executable exists, so its content does not matter.
      ASSERT_TRUE(platform::WriteFile(dir.path + "/game.exe", "MZ"));
    }
    Client client(config(dir.path), nullptr, nullptr);
    auto plan = MakePlan(client, c.state, c.m);

    std::vector<int> got;
    int64_t wantWork = 0, wantDisk = 0, wantDownload = sizes(c.wantPatches);
    size_t i = 0;
    if (c.wantBase) {
      ASSERT_FALSE(plan.Steps.empty());
      // The full client has to be the first step, since the patches go on top of it.
      const auto* s = std::get_if<BaseStep>(&plan.Steps[0]);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Base, *c.m.Base);
      EXPECT_EQ(Work(plan.Steps[0]), 2 * 1000 + 3000);
      wantWork += 5000;
      // The archive and its unpacked content are on disk together: 1000 + 3000.
      wantDisk += 4000;
      wantDownload += 1000;
      i = 1;
    }
    // Starts after the full client if one is expected. The remaining steps must all be patches, so
    // a full client that was not wanted, or a second one, fails here.
    for (; i < plan.Steps.size(); i++) {
      const auto* s = std::get_if<PatchStep>(&plan.Steps[i]);
      ASSERT_TRUE(s);
      EXPECT_EQ(Work(plan.Steps[i]), 2 * s->Patch.Size);
      got.push_back(s->Patch.ID);
    }
    wantWork += 2 * sizes(c.wantPatches);
    // MakePlan counts each patch's size twice for disk, just as for work.
    wantDisk += 2 * sizes(c.wantPatches);
    EXPECT_EQ(got, c.wantPatches);
    EXPECT_EQ(plan.NeedBase, c.wantBase);
    EXPECT_EQ(plan.Patches(), static_cast<int>(c.wantPatches.size()));
    EXPECT_EQ(plan.Download, wantDownload);
    EXPECT_EQ(plan.Disk, wantDisk);
    EXPECT_EQ(plan.Work, wantWork);
  }
}

// Size and Unpacked are left unset and count as zero. The step is still planned because the game
// is missing: NeedBase follows from the state of the folder, not from the number of bytes.
TEST(Plan, EmptyFullClientGivesNoWork) {
  TempDir dir;
  Client client(config(dir.path), nullptr, nullptr);
  Manifest m;
  m.GameExe = base::RelPath::Parse("game.exe");
  m.Base.emplace();
  m.Base->File = base::RelPath::Parse("full.zip");
  auto plan = MakePlan(client, {}, m);
  ASSERT_EQ(plan.Steps.size(), 1u);
  EXPECT_EQ(Work(plan.Steps[0]), 0);
  EXPECT_EQ(plan.Work, 0);
  EXPECT_TRUE(plan.NeedBase);
  EXPECT_EQ(plan.Patches(), 0);
}

TEST(Plan, StepsOwnTheirRecords) {
  TempDir dir;
  Client client(config(dir.path), nullptr, nullptr);
  patcher::Plan plan;
  {
    // The manifest lives only in this block. The names read after it must therefore come from the
    // copies held by the steps. The folder has no game, so the plan holds the full client and
    // patch 41, which is above 40.
    Manifest m = manifest(true, {41});
    plan = MakePlan(client, {}, m);
  }
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(NameText(FileOf(plan.Steps[0])), "full.zip");
  EXPECT_EQ(NameText(FileOf(plan.Steps[1])), "p41.grf");
}

TEST(HasGame, NameFromConfigElseManifest) {
  TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir.path + "/ragnarok.exe", "MZ"));
  ASSERT_TRUE(platform::WriteFile(dir.path + "/other.exe", "MZ"));
  // Both files above exist, so the second case would pass as true if a missing configured name
  // fell back to the manifest's.
  struct {
    std::string exe, gameExe;
    bool want;
  } cases[] = {
      {"ragnarok.exe", "missing.exe", true},  // the configured name wins
      {"missing.exe", "ragnarok.exe", false},
      {"", "other.exe", true},
      {"", "missing.exe", false},
      {"", "", false},  // no name at all: the folder itself must not count as the game
  };
  for (const auto& c : cases) {
    Client client(config(dir.path, c.exe), nullptr, nullptr);
    Manifest m;
    m.GameExe = base::RelPath::Parse(c.gameExe);
    EXPECT_EQ(HasGame(client, m), c.want) << c.exe << "|" << c.gameExe;
    EXPECT_EQ(detail::exeName(client, m), c.exe.empty() ? c.gameExe : c.exe);
  }
}

TEST(Pending, AboveTheNumberInGivenOrder) {
  auto m = manifest(false, {5, 1, 7, 3});
  std::vector<int> got;
  for (const auto& p : Pending(m.Patches, 3)) got.push_back(p.ID);
  // The comparison is strict: patch 3 itself counts as applied, and 5 stays ahead of 7 as in the
  // manifest.
  EXPECT_EQ(got, (std::vector<int>{5, 7}));
  EXPECT_TRUE(Pending(m.Patches, 7).empty());
  // A number below every id keeps the whole list.
  EXPECT_EQ(Pending(m.Patches, -1).size(), 4u);
}

}  // namespace
}  // namespace patcher
