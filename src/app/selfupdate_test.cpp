#include "app/selfupdate.h"

#include "app/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http.h"
#include "launcherfile/executable_testutil.h"
#include "patcher/documents.h"
#include "patcher/run_testutil.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using patcher::testing::FileServer;
using patcher::testing::ReadAll;
using patcher::testing::Sha256Hex;
using patcher::testing::TempDir;
using patcher::testing::TestConfig;
using patcher::testing::WriteAll;

// The new build: records its working folder and its arguments, one per line, beside itself.
constexpr char kStandIn[] =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/ran.txt\"\n"
    "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

struct SelfUpdateTest : ::testing::Test {
  TempDir dir;
  FileServer srv;
  patcher::Client client{TestConfig(dir.path + "/client", srv.URL()), http::NewCurlTransport(),
                         nullptr};
  std::string exe = dir.path + "/bin/ZorvaRO-Launcher";
  patcher::Manifest m;

  SelfUpdateTest() {
    WriteAll(exe, "#!/bin/sh\nexit 0\n");
    fs::permissions(exe, fs::perms(0755));
    publish(kStandIn);
  }
  // Offers body as version 2.0 of this platform's launcher.
  void publish(const std::string& body) {
    srv.Put("files/launcher-2.0", body);
    offered() = {"files/launcher-2.0", "2.0", Sha256Hex(body), int64_t(body.size())};
  }
  patcher::Launcher& offered() { return m.Launchers["linux-x64"]; }
  std::string waitForRun() {
    for (int i = 0; i < 1000 && !fs::exists(dir.path + "/bin/ran.txt"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadAll(dir.path + "/bin/ran.txt");
  }
};

TEST_F(SelfUpdateTest, SwapsAndRestartsWithTheSameArguments) {
  auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe,
                        {"-console", "-nolaunch", "two words"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadAll(exe), kStandIn);
  EXPECT_TRUE(fs::exists(exe + ".old"));
  // This test runs from the build folder; the new build starts in its own folder, told that it
  // is the restart of an update.
  EXPECT_EQ(waitForRun(), fs::canonical(dir.path + "/bin").string() +
                              "\n-console\n-nolaunch\ntwo words\n-restarted\n");
}

// The build a self-update started does not replace itself again, whatever the server offers
// (two builds in turn, each labelled newer than it is): it says so and the run goes on.
TEST_F(SelfUpdateTest, TheRestartedBuildDoesNotUpdateAgain) {
  const std::string before = ReadAll(exe);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-console", kRestartedFlag}, {"-console", "word", kRestartedFlag}}) {
    std::vector<std::string> notes;
    auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe, args, nullptr,
                          [&](const std::string& text) { notes.push_back(text); });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "the launcher has just updated itself; the patch server offers version "
                         "2.0 again, but the launcher replaces itself only once per start: "
                         "carrying on with version 1.0"});
  }
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(ReadAll(exe), before);
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(SelfUpdateTest, NoUpdateWithoutANewerVersionOrAVersionStamp) {
  struct Case {
    const char* own;
    const char* offered;
  } cases[] = {{"0.0.0", "9.9.9"}, {"2.0", "2.0"}, {"2.1", "2.0.9"}};
  for (const auto& c : cases) {
    offered().Version = c.offered;
    auto r = selfUpdateAt(base::Context(), client, nullptr, m, c.own, exe, {});
    ASSERT_TRUE(r) << c.own;
    EXPECT_FALSE(*r) << c.own;
  }
  // `launcher` is the Windows program: a Linux launcher never reads it, however new it is.
  m.Launcher = m.Launchers["linux-x64"];
  m.Launcher->Version = "9.0";
  m.Launchers.clear();
  auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(SelfUpdateTest, Failures) {
  auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0",
                        base::Fail("no executable path"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no executable path");

  // A build that cannot be started is in place all the same; the player is told to start it.
  const std::string broken = "#!/nonexistent/interpreter\n";
  publish(broken);
  r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the launcher was updated to 2.0; start it again: "))
      << r.error().Message();
  EXPECT_EQ(ReadAll(exe), broken);
}

// A build this launcher cannot run never replaces it: the download goes, the running build
// stays as it was, and the message names what was offered.
TEST_F(SelfUpdateTest, ABuildOfAnotherPlatformIsNotInstalled) {
  const std::string before = ReadAll(exe);
  struct Case {
    std::string body, says;
  } cases[] = {
      {launcherfile::testing::peBytes(), "a Windows x64 program"},
      {launcherfile::testing::elfBytes({2, 1, 3, 183}),  // arm64
       "neither a Windows x64 nor a Linux x86-64 program"},
      {"not a program", "neither a Windows x64 nor a Linux x86-64 program"},
  };
  for (const auto& c : cases) {
    publish(c.body);
    auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe, {"-console"});
    ASSERT_FALSE(r) << c.says;
    EXPECT_TRUE(base::Is(r.error(), patcher::ErrLauncherWrongPlatform)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "launcher 2.0 (files/launcher-2.0) is " + c.says +
                                       ", which does not run on linux-x64; this build carries on");
    EXPECT_EQ(ReadAll(exe), before);
    for (const char* left : {".new", ".new.part", ".old"})
      EXPECT_FALSE(fs::exists(exe + left)) << left;
  }
  EXPECT_FALSE(fs::exists(dir.path + "/bin/ran.txt"));
}

}  // namespace
}  // namespace app
