// The Windows launcher under Wine against what other programs and hostile names do to a player's
// folder: a file held open for a moment by another program (an antivirus, the indexer) during a
// merge, the same held for good, and a patch that names the launcher with a trailing dot, which
// Windows would write over the launcher itself. Same prefix, devserver and stand-ins as
// wine_e2e_test; without a Windows build the cases skip.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "e2e_testutil.h"
#include "grf/grf_testutil.h"
#include "platform/crypto.h"
#include "testutil/files_testutil.h"
#include "wine_testutil.h"
#include "testutil/process_testutil.h"

namespace {

using namespace e2e;

using winetest::windowsBuild;
using winetest::winPath;

std::string sha256Hex(const std::string& data) {
  std::string out;
  for (unsigned char b : platform::Sha256Sum(data)) out += fmt::format("{:02x}", b);
  return out;
}

class WineFiles : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path build = windowsBuild();
    if (!fs::exists(build / "ZorvaRO-Launcher.exe") || !fs::exists(build / "wine_game.exe") ||
        !fs::exists(build / "wine_holder.exe")) {
      GTEST_SKIP() << "no Windows build at " << build << " (scripts/build-windows)";
    }
    holderExe_ = build / "wine_holder.exe";
    tmp_.emplace("zorva-wine-files");
    root_ = fs::canonical(tmp_->path);
    site_ = root_ / "site";
    src_ = root_ / "src";
    client_ = root_ / "client";
    fs::create_directories(site_);
    fs::create_directories(client_);
    launcherExe_ = client_ / "ZorvaRO-Launcher.exe";
    fs::copy_file(build / "ZorvaRO-Launcher.exe", launcherExe_);
    ASSERT_NO_FATAL_FAILURE(PublishSample(
        root_, src_, site_, [&](const fs::path& g) { fs::copy_file(build / "wine_game.exe", g); }));
    ASSERT_TRUE(srv_.Start(root_, site_, {}));
    // The folder as a player has it before the next patch: patched up to 3.
    Exit r = launcher({});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  void TearDown() override {
    if (tmp_) tmp_->KeepIfFailed("wine files");
  }

  Exit launcher(testutil::Env env) {
    std::vector<std::string> argv = {
        ZORVA_WINE_RUN,   ZORVA_WINE_STATE, winPath(launcherExe_), "-dir",
        winPath(client_), "-server",        srv_.URL() + "patch/", "-console",
        "-nolaunch"};
    return RunProgram(argv, env, root_, 300s);
  }

  // Publishes patch 4 from the files under src/patches/4, with mkpatch as an owner would.
  void publishPatch4() {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"patch", site_.string(), (src_ / "patches" / "4").string(),
                                   "-id", "4", "-name", "Held"},
          std::vector<std::string>{"manifest", (site_ / "manifest.json").string(), "client",
                                   "-game-exe", "ragnarok.exe", "-client-version", "e2e sample"}}) {
      args.insert(args.begin(), ZORVA_E2E_MKPATCH);
      testutil::RunTool(args, root_);
    }
  }

  std::string patch4File() {
    for (const auto& p : ReadJSON(site_ / "manifest.json")["patches"])
      if (p["id"] == 4) return p["file"].get<std::string>();
    return "";
  }

  // Starts the stand-in holder on files (client folder names); it has them open once this
  // returns. trigger names client files, "|" between them.
  pid_t hold(const std::vector<std::string>& files, const std::string& trigger, int stepMs) {
    ready_ = root_ / "holding";
    std::vector<std::string> argv = {ZORVA_WINE_RUN, ZORVA_WINE_STATE, winPath(holderExe_),
                                     winPath(ready_)};
    std::string t;
    for (const auto& part : base::Split(trigger, '|'))
      t += (t.empty() ? "" : "|") + winPath(client_ / part);
    argv.push_back(t);
    argv.push_back(std::to_string(stepMs));
    for (const auto& f : files) argv.push_back(winPath(client_ / f));
    pid_t pid = testutil::StartProgram(
        {argv, {}, (root_ / "holder.txt").string(), (root_ / "holder.txt").string()});
    for (int i = 0; i < 600 && !fs::exists(ready_); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(ready_)) << ReadAll(root_ / "holder.txt");
    return pid;
  }

  fs::path holderExe_, launcherExe_, ready_;
  std::optional<testutil::TempDir> tmp_;
  fs::path root_, site_, src_, client_;
  DevServer srv_;
};

// An antivirus opens the fresh temporary file and the archive the merge replaces, each for half a
// second: the launcher waits for them and the run succeeds as if nothing had happened.
TEST_F(WineFiles, FilesHeldForAMomentAreWaitedFor) {
  WriteAll(src_ / "patches" / "4" / "data" / "held.txt", "merged past the hold\n");
  WriteAll(src_ / "patches" / "4" / "notes4.txt", "written past the hold\n");
  ASSERT_NO_FATAL_FAILURE(publishPatch4());
  const std::string p4 = patch4File();
  // Held from before the run; let go once the patch is downloaded (the launcher is then at its
  // loose file, which waits), the temporary first and the archive half a second later.
  pid_t holder = hold({"notes4.txt.tolvanex", "local.grf"}, p4 + ".part|" + p4, 500);

  Exit r = launcher({});
  testutil::Exit h = testutil::WaitProgram(holder, 60s);
  EXPECT_EQ(h.code, 0) << ReadAll(root_ / "holder.txt");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(client_ / "notes4.txt"), "written past the hold\n");
  EXPECT_EQ(ArchiveFiles(client_ / "local.grf")["data\\held.txt"], "merged past the hold\n");
  EXPECT_EQ(ReadJSON(client_ / "ZorvaRO-Launcher.state.json")["applied"], 4);
  EXPECT_THAT(Leftovers(client_), IsEmpty());
}

// Held for good, the run stops with the clear message and the folder stays as it was: the old
// archive whole, no temporary left, the state still at patch 3.
TEST_F(WineFiles, AFileHeldForGoodStopsTheRunAndChangesNothing) {
  WriteAll(src_ / "patches" / "4" / "data" / "held.txt", "never merged\n");
  ASSERT_NO_FATAL_FAILURE(publishPatch4());
  const std::string before = ReadAll(client_ / "local.grf");
  pid_t holder = hold({"local.grf"}, "-", 0);

  // The wait is shortened for the test; the player's is a few seconds.
  Exit r = launcher({{"ZORVA_HELD_FILE_WAIT_MS", "300"}});
  WriteAll(root_ / "holding.stop", "");
  testutil::Exit h = testutil::WaitProgram(holder, 60s);
  EXPECT_EQ(h.code, 0) << ReadAll(root_ / "holder.txt");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("local.grf: the file is in use by another program")) << r.out;
  EXPECT_EQ(ReadAll(client_ / "local.grf"), before);
  EXPECT_EQ(ReadJSON(client_ / "ZorvaRO-Launcher.state.json")["applied"], 3);
  EXPECT_THAT(Leftovers(client_), IsEmpty());
}

// Windows drops a trailing dot: a patch entry "ZorvaRO-Launcher.exe." would be written over the
// running launcher. The patch is refused whole and the launcher keeps its bytes.
TEST_F(WineFiles, APatchNamingTheLauncherWithATrailingDotChangesNothing) {
  const std::string launcherBytes = ReadAll(launcherExe_);
  const std::string archiveBytes = ReadAll(client_ / "local.grf");
  const std::string patch = (site_ / "files" / "p0004.grf").string();
  grf::testing::WriteGRF(patch, {{"notes4.txt", "first"},
                                 {"ZorvaRO-Launcher.exe.", "not the launcher"},
                                 {"data\\evil.txt", "x"}});
  const std::string bytes = ReadAll(patch);
  nlohmann::json m = ReadJSON(site_ / "manifest.json");
  nlohmann::json rec = m["patches"].back();
  rec["id"] = 4;
  rec["name"] = "Trailing dot";
  rec["file"] = "p0004.grf";
  rec["size"] = bytes.size();
  rec["sha256"] = sha256Hex(bytes);
  rec["deletes"] = nlohmann::json::array();
  m["patches"].push_back(rec);
  WriteAll(site_ / "manifest.json", m.dump());

  Exit r = launcher({});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("unsafe path in patch: \"ZorvaRO-Launcher.exe.\" (a name ending in "
                               "a dot or a space, which Windows would write as "
                               "\"ZorvaRO-Launcher.exe\")"))
      << r.out;
  EXPECT_EQ(ReadAll(launcherExe_), launcherBytes);
  EXPECT_EQ(ReadAll(client_ / "local.grf"), archiveBytes);
  EXPECT_FALSE(fs::exists(client_ / "notes4.txt"));
  EXPECT_EQ(ReadJSON(client_ / "ZorvaRO-Launcher.state.json")["applied"], 3);
}

}  // namespace
