/*
 * Checks how the game executable is chosen and started by running real child processes: small
 * shell scripts stand in for the game and for wine, and leave behind what they were given. The
 * start is not waited for, so a test launches, then polls for the script's record and compares it
 * whole. Name checks need no process and look at the returned path or the exact error text. PATH
 * and the working folder belong to the whole test process, so they are put back after use.
 */
#include "patcher/launch.h"

#include "base/relpath.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "patcher/account_testutil.h"
#include "patcher/docdecode.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/signin.h"
#include "patcher/internal.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

// A client folder (with a space in its name) holding stand-in games that write down their
// arguments and working folder, and a bin folder put in front of PATH for a stand-in wine.
class Launch : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir = root / "client dir";
    fs::create_directories(dir / "bin");
    fs::create_directories(root / "bin");
    // getenv gives null for an unset variable, which a std::string must not be built from.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    TempHome::TearDown();
  }

  // A script that records "$#", each argument and its working folder in root/record.
  void recorder(const fs::path& p, const std::string& head = "") {
    std::ofstream f(p, std::ios::binary);
    fs::path out = root / "record";
    // The record is written under a temporary name and then renamed, so record() can't see the
    // file before it is complete.
    f << head << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd -P; } > '"
      << out.string() << ".tmp'\n/bin/mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    // Closed before it is run: Linux refuses to execute a file still open for writing.
    f.close();
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> record() {
    fs::path out = root / "record";
    // Gives up after about 10 s (1000 waits of 10 ms); the empty result then fails the comparison
    // instead of hanging.
    for (int i = 0; i < 1000 && !fs::exists(out); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Removed so that a second launch in the same test waits for its own record.
    fs::remove(out);
    return lines;
  }
  Client client(const std::string& exe, const std::string& clientDir = "") {
    Config cfg;
    cfg.Dir = clientDir.empty() ? dir.string() : clientDir;
    cfg.Exe = exe;
    return Client(cfg, nullptr, nullptr);
  }
  Manifest manifest(const std::string& gameExe) {
    Manifest m;
    // An empty gameExe has to leave the manifest naming no game, which the "no game exe
    // configured" case relies on.
    m.GameExe = base::RelPath::Parse(gameExe);
    return m;
  }

  fs::path dir;
  std::string oldPath;
};

TEST_F(Launch, GameExeNamesAndPaths) {
  for (auto f : {"ragnarok.exe", "other.exe", "bin/game.exe"}) std::ofstream(dir / f) << "x";
  struct {
    std::string exe, gameExe, want;
  } cases[] = {
      {"ragnarok.exe", "other.exe", (dir / "ragnarok.exe").string()},
      {"", "other.exe", (dir / "other.exe").string()},
      {"bin/game.exe", "", (dir / "bin" / "game.exe").string()},
      {"./bin/game.exe", "", (dir / "bin" / "game.exe").string()},
      {"bin", "", (dir / "bin").string()},  // anything that exists counts
      {"", "", "no game exe configured (set exe= in ZorvaRO-Launcher.ini)"},
      {"missing.exe", "other.exe", "game exe not found: " + (dir / "missing.exe").string()},
  };
  for (const auto& c : cases) {
    auto got = GameExe(client(c.exe), manifest(c.gameExe));
    // want holds either the path or the error text. A configured name that is missing is an error
    // even though the manifest's other.exe exists.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.exe << "|" << c.gameExe;
  }
}

TEST_F(Launch, NamesLeadingOutOfTheClientFolderAreRefused) {
  // The file exists, so "../outside.exe" is refused for its name and not for being absent.
  std::ofstream(root / "outside.exe") << "x";
  for (std::string bad :
       {"/bin/sh", "../outside.exe", "bin/../../outside.exe", "..\\outside.exe",
        "C:\\Windows\\notepad.exe", "c:game.exe", "\\\\server\\share\\game.exe", ".."}) {
    const std::string want =
        "game exe \"" + base::ReplaceAll(bad, "\\", "\\\\") + "\" is not inside the client folder";
    // From the manifest (the patch server): refused as the manifest is read.
    auto m = DecodeManifest(base::Json{{"game_exe", bad}}.dump(), 1 << 20);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().Message(), want);
    // From the settings.
    auto got = GameExe(client(bad), manifest("x.exe"));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_FALSE(patcher::Launch(client(bad), GameArgs("t", "u"), manifest("x.exe")));
  }
  // Two dots lead outside only as a whole path part; inside a longer name they are ordinary
  // characters.
  for (std::string fine : {"a..b.exe", "..game.exe", "bin/x..y"})
    EXPECT_TRUE(base::RelPath::Parse(fine)) << fine;
}

TEST_F(Launch, StandInGameGetsFourArgumentsInTheClientFolder) {
  recorder(dir / "bin" / "game");
  // The script reports pwd -P, which resolves symbolic links, so the expected folder must be
  // resolved too.
  std::string realDir = fs::canonical(dir).string();
  // The quotes and $HOME must arrive literally, which shows that no shell expands the arguments.
  std::vector<std::string> want = {"4", "-t:tick et\"'$HOME", "Red Knight", "1", "zorva", realDir};

  ASSERT_TRUE(patcher::Launch(client("", dir.string()), GameArgs("tick et\"'$HOME", "Red Knight"),
                              manifest("bin/game")));
  EXPECT_EQ(record(), want);

  // A client folder given relative to the launcher's own working folder.
  fs::path here = fs::current_path();
  fs::current_path(root);
  auto st = patcher::Launch(client("bin/game", "client dir"),
                            GameArgs("tick et\"'$HOME", "Red Knight"), manifest(""));
  // Restored before the assertion, because a failed ASSERT leaves the test at once.
  fs::current_path(here);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(record(), want);
}

TEST_F(Launch, WindowsGameStartsThroughWine) {
  recorder(root / "bin" / "wine");
  std::ofstream(dir / "ragnarok.exe", std::ios::binary) << "MZ\x90\x00 not really a program";
  ASSERT_TRUE(patcher::Launch(client("ragnarok.exe"), GameArgs("T1", "Red Knight"), manifest("")));
  std::string realDir = fs::canonical(dir).string();
  // Five arguments, as wine gets the game's absolute path ahead of the usual four.
  EXPECT_EQ(record(), (std::vector<std::string>{"5", (dir / "ragnarok.exe").string(), "-t:T1",
                                                "Red Knight", "1", "zorva", realDir}));

  // With PATH cut down to this one folder, a wine installed on the machine can't be found either.
  fs::remove(root / "bin" / "wine");
  ::setenv("PATH", (root / "bin").c_str(), 1);
  auto st = patcher::Launch(client("ragnarok.exe"), GameArgs("T1", "u"), manifest(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start wine: executable file not found in $PATH");
}

TEST_F(Launch, AFailedStartReportsThePlainStartsError) {
  // GameExe asks only that the file exists, so the failure comes from the start itself.
  std::ofstream(dir / "game") << "#!/bin/sh\n";  // not executable
  auto st = patcher::Launch(client("game"), GameArgs("t", "u"), manifest(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start " + (dir / "game").string() + ": permission denied");
  // The elevated fallback fails here as well, so Launch returns the first error, not the
  // fallback's.
  EXPECT_FALSE(detail::shellRunAs((dir / "game").string(), dir.string(), {"a"}));
}

TEST(GameArgs, FourInOrderUnchanged) {
  EXPECT_EQ(GameArgs(" T 1 ", "Red Knight"),
            (std::vector<std::string>{"-t: T 1 ", "Red Knight", "1", "zorva"}));
}

}  // namespace
}  // namespace patcher
