#include "app/selfupdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http.h"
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
  void publish(const std::string& body) {
    srv.Put("files/launcher-2.0", body);
    m.Launcher.emplace();
    m.Launcher->File = "files/launcher-2.0";
    m.Launcher->Version = "2.0";
    m.Launcher->SHA256 = Sha256Hex(body);
    m.Launcher->Size = int64_t(body.size());
  }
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
  // This test runs from the build folder; the new build starts in its own folder.
  EXPECT_EQ(waitForRun(),
            fs::canonical(dir.path + "/bin").string() + "\n-console\n-nolaunch\ntwo words\n");
}

TEST_F(SelfUpdateTest, NoUpdateWithoutANewerVersionOrAVersionStamp) {
  struct Case {
    const char* own;
    const char* offered;
  } cases[] = {{"0.0.0", "9.9.9"}, {"2.0", "2.0"}, {"2.1", "2.0.9"}};
  for (const auto& c : cases) {
    m.Launcher->Version = c.offered;
    auto r = selfUpdateAt(base::Context(), client, nullptr, m, c.own, exe, {});
    ASSERT_TRUE(r) << c.own;
    EXPECT_FALSE(*r) << c.own;
  }
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(SelfUpdateTest, Failures) {
  auto r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0",
                        base::Fail("no executable path"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no executable path");

  // A build that cannot be started is in place all the same; the player is told to start it.
  publish("not a program");
  r = selfUpdateAt(base::Context(), client, nullptr, m, "1.0", exe, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the launcher was updated to 2.0; start it again: "))
      << r.error().Message();
  EXPECT_EQ(ReadAll(exe), "not a program");
}

}  // namespace
}  // namespace app
