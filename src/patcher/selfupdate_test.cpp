/*
 * Checks the launcher's own update from version order to clean-up. The first tests work on
 * manifests built in memory and call the choosing functions directly; the fixture's tests run
 * UpdateSelf for real, against a FileServer on this machine and a temporary folder, and then read
 * back the executable and the files beside it. The builds served carry a header made for the
 * platform the tests run on, or deliberately for the other one, so the same expectations hold on
 * Windows and on Linux.
 */
#include "patcher/selfupdate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "http/http.h"
#include "launcherfile/executable.h"
#include "launcherfile/executable_testutil.h"
#include "patcher/download.h"
#include "patcher/patcher.h"
#include "patcher/run_testutil.h"
#include "patcher/internal.h"
#include "platform/platform.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::ReadAll;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestConfig;
using testing::WriteAll;

TEST(SelfUpdate, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    // The exact result, not just its sign: -1, 0 or 1.
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2.0-rc1", "2.0", 0},
      {"1.1.9", "1.1.10", -1},
      {"1.2", "1.1.10", 1},
      {"1.1.10.0", "1.1.10", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1", "", 1},
      {"+3", "3", 0},
      {"-1", "0", -1},
      {"1.a", "1.0", 0},
      {"1. 2", "1.0", 0},
      {"1._2", "1", 0},
      {"+", "0", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // saturates
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"9223372036854775807", "9223372036854775806", 1},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"0.0.0", "9.9.9", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped pair must give the negated result, so each row of the table also proves the
    // opposite order.
    EXPECT_EQ(detail::compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// This platform's record of a manifest: `launcher` on Windows, its own `launchers` entry else.
Launcher& ownRecord(Manifest& m) {
  // emplace() puts a fresh, empty record there, dropping one that was set, and the reference holds
  // until the optional is reset or emplaced again.
  if (platform::ExecutablePlatform() == launcherfile::kWindowsX64) return m.Launcher.emplace();
  return m.Launchers[std::string(platform::ExecutablePlatform())];
}

TEST(SelfUpdate, NewerLauncher) {
  Manifest m;
  EXPECT_FALSE(NewerLauncher("1.1.10", m));
  Launcher& l = ownRecord(m);
  l.File = "launcher.exe";
  l.Version = "1.1.9";
  EXPECT_FALSE(NewerLauncher("1.1.10", m));
  l.Version = "1.1.10.0";
  EXPECT_FALSE(NewerLauncher("1.1.10", m));
  l.Version = "1.2";
  ASSERT_TRUE(NewerLauncher("1.1.10", m));
  EXPECT_EQ(NewerLauncher("1.1.10", m)->File, "launcher.exe");
  // The version is still the newer 1.2, so the empty file name alone makes the offer void.
  l.File = "";
  EXPECT_FALSE(NewerLauncher("1.1.10", m));
}

// Which record each platform reads: Windows keeps `launcher`, which every older Windows build
// reads as well; Linux reads only its own entry, as `launcher` is the Windows program.
TEST(SelfUpdate, EachPlatformReadsItsOwnRecord) {
  auto rec = [](const char* file) { return Launcher{file, "2", "", 0}; };
  struct Case {
    const char* name;
    std::optional<Launcher> launcher;
    std::map<std::string, Launcher> launchers;
    const char* onWindows;  // the file each platform is offered; "" for none
    const char* onLinux;
  } cases[] = {
      {"nothing offered", {}, {}, "", ""},
      {"only launcher", rec("win.exe"), {}, "win.exe", ""},
      {"launcher and a linux build",
       rec("win.exe"),
       {{"linux-x64", rec("linux.bin")}},
       "win.exe",
       "linux.bin"},
      {"keys without regard to case", {}, {{"Linux-X64", rec("linux.bin")}}, "", "linux.bin"},
      {"windows-x64 stands in for a missing launcher",
       {},
       {{"windows-x64", rec("w2.exe")}},
       "w2.exe",
       ""},
      {"launcher wins over windows-x64",
       rec("win.exe"),
       {{"windows-x64", rec("w2.exe")}},
       "win.exe",
       ""},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.Launcher = c.launcher;
    m.Launchers = c.launchers;
    // The platform is passed in, not taken from the machine, so one run covers both columns of the
    // table.
    auto w = LauncherFor(m, launcherfile::kWindowsX64);
    auto l = LauncherFor(m, launcherfile::kLinuxX64);
    // No row has a record with an empty file name, so "" here can only mean that nothing was
    // offered.
    EXPECT_EQ(w ? w->File : "", c.onWindows) << c.name;
    EXPECT_EQ(l ? l->File : "", c.onLinux) << c.name;
  }
}

// A program of this platform, as far as its header goes, with text after it.
std::string ownBuild(const std::string& text) {
  if (platform::ExecutablePlatform() == launcherfile::kWindowsX64)
    return launcherfile::testing::peBytes({}, text);
  return launcherfile::testing::elfBytes({}, text);
}
// And one of the other platform.
std::string otherBuild(const std::string& text) {
  if (platform::ExecutablePlatform() == launcherfile::kWindowsX64)
    return launcherfile::testing::elfBytes({}, text);
  return launcherfile::testing::peBytes({}, text);
}
// Filled in before main runs. It needs the right header because UpdateSelf refuses mere text as a
// program.
const std::string kNewBuild = ownBuild("new build");

Launcher launcher(const std::string& file, const std::string& sum, int64_t size) {
  Launcher l;
  l.File = file;
  l.Version = "2.0";
  l.SHA256 = sum;
  l.Size = size;
  return l;
}

class UpdateSelfTest : public ::testing::Test {
 protected:
  UpdateSelfTest()
      : client(TestConfig(dir.path, srv.URL()), http::NewCurlTransport(), nullptr),
        exe(dir.path + "/ZorvaRO-Launcher") {
    // Plain text will do for the running build, as the platform check is for the download alone.
    WriteAll(exe, "old build");
  }
  // The record matches the body in checksum and size; a test that wants a failure then spoils one
  // field of it.
  Launcher publish(const std::string& file, const std::string& body) {
    srv.Put(file, body);
    return launcher(file, Sha256Hex(body), int64_t(body.size()));
  }

  // Order matters: client and exe are built from dir.path and srv.URL(), so dir and srv must stay
  // above them. Destruction goes the other way, client before the server it talks to.
  TempDir dir;
  FileServer srv;
  Client client;
  std::string exe;
};

TEST_F(UpdateSelfTest, SwapsTheNewBuildInUnderTheSameName) {
  Launcher l = publish("files/launcher-1.2.exe", kNewBuild);
  // A partial file from an interrupted attempt is never resumed.
  WriteAll(exe + ".new.part", "new");
  std::vector<int64_t> seen;
  ASSERT_TRUE(UpdateSelf(client, base::Context(), l, exe,
                                [&](int64_t done, int64_t) { seen.push_back(done); }));
  EXPECT_EQ(ReadAll(exe), kNewBuild);
  EXPECT_EQ(ReadAll(exe + ".old"), "old build");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_FALSE(fs::exists(exe + ".new.part"));
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{"files/launcher-1.2.exe"});
  // No range was asked for, so the three bytes left in the .part file were not continued.
  EXPECT_TRUE(srv.Ranges().empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), int64_t(kNewBuild.size()));
}

TEST_F(UpdateSelfTest, FileIsRequestedAsWrittenAndChecksumIgnoresCase) {
  Launcher l = publish("launcher.exe", kNewBuild);
  // The cast keeps toupper defined where char is signed.
  for (auto& ch : l.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A build kept by an earlier swap must give way: .old ends up with "old build", not "older
  // build".
  WriteAll(exe + ".old", "older build");
  ASSERT_TRUE(UpdateSelf(client, base::Context(), l, exe, nullptr));
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{"launcher.exe"});
  EXPECT_EQ(ReadAll(exe), kNewBuild);
  EXPECT_EQ(ReadAll(exe + ".old"), "old build");
}

TEST_F(UpdateSelfTest, ChecksumMismatchLeavesTheRunningBuild) {
  Launcher l = publish("launcher.exe", kNewBuild);
  // The size stays right, so the download runs to its end and only the checksum can refuse it.
  l.SHA256 = Sha256Hex("something else");
  auto st = UpdateSelf(client, base::Context(), l, exe, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "launcher.exe is corrupt (checksum mismatch); try again");
  EXPECT_EQ(ReadAll(exe), "old build");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(UpdateSelfTest, DownloadErrorsNameTheFile) {
  Launcher missing = launcher("gone.exe", Sha256Hex("x"), 1);
  auto st = UpdateSelf(client, base::Context(), missing, exe, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download gone.exe: gone.exe: HTTP 404 Not Found");

  Launcher l = publish("launcher.exe", kNewBuild);
  l.Size = 4;  // the server sends more than announced
  st = UpdateSelf(client, base::Context(), l, exe, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "download launcher.exe: launcher.exe: got more than 4 bytes; try again");
  EXPECT_EQ(ReadAll(exe), "old build");
}

// The launcher build comes from the run's mirrors like any file; a mirror that fails it stays out
// of the run that follows.
TEST_F(UpdateSelfTest, TheNewBuildComesFromTheRunsSources) {
  Launcher l = publish("files/launcher-2.exe", kNewBuild);
  FileServer stale, good;  // a mirror without the new build, and one with it
  good.Put("files/launcher-2.exe", kNewBuild);
  Sources src(srv.URL(), {stale.URL(), good.URL()}, 0);
  std::vector<std::string> notes;
  // Its own client, gone before the mirrors, so that no kept connection holds them up.
  Client c(TestConfig(dir.path, srv.URL()), http::NewCurlTransport(), nullptr);
  ASSERT_TRUE(UpdateSelf(c, base::Context(), l, exe, nullptr, &src,
                         [&](const std::string& text) { notes.push_back(text); }));
  EXPECT_EQ(ReadAll(exe), kNewBuild);
  EXPECT_EQ(notes,
            std::vector<std::string>{"download files/launcher-2.exe: mirror " + stale.URL() +
                                     " failed (HTTP 404 Not Found); trying the next source"});
  EXPECT_EQ(good.Requests(), std::vector<std::string>{"files/launcher-2.exe"});
  // Both mirrors come before the patch server, so it is not asked once the second one delivers.
  EXPECT_TRUE(srv.Requests().empty());
  // The failed mirror is gone from the order; the good one keeps its place.
  EXPECT_EQ(src.Order(), (std::vector<std::string>{good.URL(), srv.URL()}));
}

TEST_F(UpdateSelfTest, ExecutableThatCannotBeRenamedStaysInPlace) {
  Launcher l = publish("launcher.exe", kNewBuild);
  // The download to absent+".new" works; it is moving the missing executable aside that fails.
  std::string absent = dir.path + "/no-such-launcher";
  auto st = UpdateSelf(client, base::Context(), l, absent, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "cannot replace the launcher: "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(absent + ".new"));
}

// A build of the other platform (or no program at all) would leave a launcher that cannot start
// again; it is refused after the download, which goes, and the running build stays.
TEST_F(UpdateSelfTest, ABuildThisPlatformCannotRunIsRemovedAndNotSwapped) {
  const std::string own(platform::ExecutablePlatform());
  for (const std::string& body : {otherBuild("other"), std::string("plain text")}) {
    // Checksum and size are those of the body, so only the look at its header can turn it away.
    Launcher l = publish("launcher.exe", body);
    auto st = UpdateSelf(client, base::Context(), l, exe, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrLauncherWrongPlatform)) << st.error().Message();
    const std::string kind(launcherfile::Describe(launcherfile::Identify(body)));
    EXPECT_EQ(st.error().Message(), "launcher 2.0 (launcher.exe) is " + kind +
                                        ", which does not run on " + own +
                                        "; this build carries on");
    EXPECT_EQ(ReadAll(exe), "old build");
    for (const char* left : {".new", ".new.part", ".old"})
      EXPECT_FALSE(fs::exists(exe + left)) << left;
  }
}

TEST(CleanupSelfUpdate, RemovesWhatASwapLeaves) {
  TempDir dir;
  std::string exe = dir.path + "/ZorvaRO-Launcher";
  // The empty suffix writes the executable itself, which the clean-up must leave alone.
  for (const char* s : {"", ".old", ".new", ".new.part"}) WriteAll(exe + s, "x");
  CleanupSelfUpdate(exe);
  EXPECT_TRUE(fs::exists(exe));
  for (const char* s : {".old", ".new", ".new.part"}) EXPECT_FALSE(fs::exists(exe + s)) << s;
}

}  // namespace
}  // namespace patcher
