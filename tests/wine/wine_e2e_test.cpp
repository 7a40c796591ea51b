// Whole-program tests of the Windows launcher under Wine: the executable from the Windows build
// runs as a player starts it, in a Wine prefix kept beside this test (tests/wine/run), against
// tools/devserver (the Linux build) on 127.0.0.1. The client folder and the site live in a fresh
// Linux temporary folder per case, which the launcher sees as Z:\...; its game is a stand-in
// Windows program from the same toolchain. Without a Windows build the cases skip.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grf/grf.h"
#include "base/strings.h"
#include "launcherfile/executable_testutil.h"
#include "platform/crypto.h"
#include "e2e_testutil.h"
#include "testutil/files_testutil.h"
#include "wine_testutil.h"

namespace {

using namespace e2e;

using winetest::windowsBuild;
using winetest::winPath;

// The launcher version stamped into a build ("zorva-launcher-version=" followed by the version
// and ";"; the prefix alone appears too, where the program strips it), and where it starts.
std::string versionStamp(const std::string& bytes, size_t* where = nullptr) {
  const std::string marker = "zorva-launcher-version=";
  for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
    size_t end = at + marker.size();
    while (end < bytes.size() &&
           (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.')) {
      end++;
    }
    if (end < bytes.size() && bytes[end] == ';') {
      if (where != nullptr) *where = at + marker.size();
      return bytes.substr(at + marker.size(), end - at - marker.size());
    }
  }
  return "";
}

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// What Windows reads from the executable before it runs it: a windowed program, so a double
// click opens no console window; a manifest that asks for administrator rights once, at start;
// and a version resource whose text gives the four numbers Explorer shows.
TEST(WindowsExecutable, IsWindowedAsksForAdministratorAndNamesItsVersion) {
  const fs::path exe = fs::path(windowsBuild()) / "ZorvaRO-Launcher.exe";
  if (!fs::exists(exe)) GTEST_SKIP() << "no Windows build at " << windowsBuild();
  const std::string b = ReadAll(exe);
  ASSERT_EQ(b.substr(0, 2), "MZ");
  const size_t pe = le(b, 0x3c, 4);
  ASSERT_EQ(b.substr(pe, 4), std::string("PE\0\0", 4));
  // The optional header follows the 20-byte file header; Subsystem sits 68 bytes into it in
  // both the 32- and the 64-bit layout.
  const size_t optional = pe + 4 + 20;
  EXPECT_EQ(le(b, optional + 68, 2), 2u) << "IMAGE_SUBSYSTEM_WINDOWS_GUI";

  const size_t level = b.find("<requestedExecutionLevel ");
  ASSERT_NE(level, std::string::npos) << "no application manifest";
  EXPECT_THAT(b.substr(level, b.find("/>", level) - level),
              HasSubstr("level=\"requireAdministrator\""));

  std::string version = versionStamp(b);
  if (version.empty()) version = "0.0.0";
  while (std::count(version.begin(), version.end(), '.') < 3) version += ".0";
  // A version string is its UTF-16 name, a NUL, padding to 4 bytes, then the value.
  std::string name16, value16;
  for (char c : std::string("FileVersion")) name16 += {c, '\0'};
  for (char c : version) value16 += {c, '\0'};
  const size_t key = b.find(name16 + std::string(2, '\0'));
  ASSERT_NE(key, std::string::npos) << "no version resource";
  const size_t value = (key + name16.size() + 2 + 3) & ~size_t{3};
  EXPECT_EQ(b.substr(value, value16.size() + 2), value16 + std::string(2, '\0'))
      << "the version text should read " << version;
}

// The two places a player keeps the client in: an ASCII folder, or a Korean one with an
// accented name in a profile of the same kind. With nonASCII the launcher starts from inside its
// folder without -dir, as a double click starts it, and %TEMP%, %TMP%, %APPDATA% and
// %USERPROFILE% name folders with non-ASCII names too.
struct Place {
  const char* name;
  bool nonASCII;
};

class WineLauncher : public testing::Test {
 protected:
  void SetUp() override { setUp(false); }

  void setUp(bool nonASCII) {
    nonASCII_ = nonASCII;
    exe_ = fs::path(windowsBuild()) / "ZorvaRO-Launcher.exe";
    game_exe_ = fs::path(windowsBuild()) / "wine_game.exe";
    envrun_ = fs::path(windowsBuild()) / "wine_envrun.exe";
    if (!fs::exists(exe_) || !fs::exists(game_exe_) || !fs::exists(envrun_)) {
      GTEST_SKIP() << "no Windows build at " << windowsBuild() << " (scripts/build-windows)";
    }
    tmp_.emplace("zorva-wine");
    root_ = fs::canonical(tmp_->path);
    site_ = root_ / "site";
    src_ = root_ / "src";
    client_ = root_ / (nonASCII ? "클라이언트 José" : "client");
    profile_ = root_ / "사용자 José";
    temp_ = profile_ / "AppData" / "Local" / "Temp";
    appData_ = profile_ / "AppData" / "Roaming";
    if (nonASCII) {
      fs::create_directories(temp_);
      fs::create_directories(appData_);
    }
    fs::create_directories(site_);
    browserLog_ = root_ / "browser.txt";
    game_ = client_ / "game-started.txt";
    // The launcher lives in the client folder, as players keep it.
    fs::create_directories(client_);
    launcherExe_ = client_ / "ZorvaRO-Launcher.exe";
    fs::copy_file(exe_, launcherExe_);

    // winebrowser hands an address to the first browser of its list found on PATH, xdg-open
    // first: this one notes the address and follows it as a browser does after "Allow".
    if (std::string curl = ZORVA_E2E_CURL; !curl.empty()) {
      writeScript(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" +
                                                  browserLog_.string() + "'\n'" + curl +
                                                  "' -sS -L -o /dev/null \"$1\" &\n");
    }
  }

  void TearDown() override {
    if (tmp_) tmp_->KeepIfFailed("wine e2e");
  }

  void mkpatch(std::vector<std::string> args) {
    args.insert(args.begin(), ZORVA_E2E_MKPATCH);
    testutil::RunTool(args, root_);
  }

  // A full client through patch 1 whose game is the stand-in Windows game, and patches 1 to 3.
  void publishSample() {
    PublishSample(root_, src_, site_,
                  [&](const fs::path& game) { fs::copy_file(game_exe_, game); });
  }

  testing::AssertionResult serve(std::vector<std::string> extra = {}) {
    return srv_.Start(root_, site_, extra);
  }

  std::string patchURL() const { return srv_.URL() + "patch/"; }

  // The launcher as a player starts it in a console: with the client folder in Windows form,
  // or, in the non-ASCII place, from inside the client folder without -dir and with the
  // profile's folders set as Windows sets them for a session.
  Exit launcher(std::vector<std::string> flags, testutil::Env env = {}) {
    std::vector<std::string> argv;
    if (nonASCII_) {
      argv = {"/bin/sh",        "-c",           "cd \"$0\" && exec \"$@\"",
              client_.string(), ZORVA_WINE_RUN, ZORVA_WINE_STATE,
              winPath(envrun_)};
      for (const auto& [name, folder] : {std::pair{"TEMP", temp_},
                                         {"TMP", temp_},
                                         {"APPDATA", appData_},
                                         {"USERPROFILE", profile_}}) {
        argv.push_back(std::string(name) + "=" + winPath(folder));
      }
      argv.insert(argv.end(), {"--", winPath(launcherExe_), "-server", patchURL()});
      // Wine reads Unix names and arguments in the locale's character set.
      env["LC_ALL"] = "C.UTF-8";
    } else {
      argv = {ZORVA_WINE_RUN, ZORVA_WINE_STATE, winPath(launcherExe_), "-dir", winPath(client_),
              "-server",      patchURL()};
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    env["PATH"] = (root_ / "bin").string() + ":" +
                  (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return RunProgram(argv, env, root_, 300s);
  }

  // What lies in the test's folder beside the client folder and the player's profile (the
  // server's files left out, which the test itself changes): the launcher must create nothing
  // there, such as a second client folder under a misread name.
  Lines outside() const {
    Lines found;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (p == client_ || p == profile_ || p == site_ || p == src_) {
        it.disable_recursion_pending();
        if (p == site_ || p == src_) continue;
      }
      // RunProgram keeps each run's output there too.
      const std::string name = p.filename().string();
      const bool runOutput =
          name.starts_with("run") && (name.ends_with(".out") || name.ends_with(".err"));
      if (p != browserLog_ && !runOutput) found.push_back(p.string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  nlohmann::json manifest() const { return ReadJSON(site_ / "manifest.json"); }
  std::map<std::string, std::string> archive(const std::string& name) {
    return ArchiveFiles(client_ / name);
  }
  Lines leftovers() const { return Leftovers(client_); }
  nlohmann::json state() const { return ReadJSON(client_ / "ZorvaRO-Launcher.state.json"); }
  Lines gameRecord() const { return WaitForLines(game_, 30s); }

  bool nonASCII_ = false;
  fs::path exe_, game_exe_, envrun_, launcherExe_;
  std::optional<testutil::TempDir> tmp_;  // made once the case runs: a skipped case makes none
  fs::path root_, site_, src_, client_, browserLog_, game_;
  fs::path profile_, temp_, appData_;  // the non-ASCII place's profile
  DevServer srv_;
};

// The player's main roads, once in each place.
class WinePlaces : public WineLauncher, public testing::WithParamInterface<Place> {
 protected:
  void SetUp() override { setUp(GetParam().nonASCII); }
};

INSTANTIATE_TEST_SUITE_P(Player, WinePlaces,
                         testing::Values(Place{"ASCIIFolder", false}, Place{"KoreanFolder", true}),
                         [](const testing::TestParamInfo<Place>& i) { return i.param.name; });

TEST_P(WinePlaces, FreshInstallCheckAndUpdate) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const Lines before = outside();

  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines out = SplitLines(r.out);
  ASSERT_GE(out.size(), 4u) << r.out;
  EXPECT_THAT(out[0], HasSubstr("|  client: " + winPath(client_)));
  EXPECT_EQ(out[1], "server: " + patchURL());
  EXPECT_EQ(out[2], "game version: e2e sample");
  EXPECT_THAT(out[3], StartsWith("no game here: the full client ("));
  EXPECT_EQ(out.back(), "All 3 step(s) installed.") << r.out;

  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(ReadAll(client_ / "data.grf"), ReadAll(src_ / "client" / "data.grf"));
  EXPECT_EQ(ReadAll(client_ / "ragnarok.exe"), ReadAll(game_exe_));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "new setting\n");
  EXPECT_EQ(ReadAll(client_ / "notes3.txt"), "notes of patch 3\n");
  EXPECT_FALSE(fs::exists(client_ / "System" / "old.lua"));
  EXPECT_FALSE(fs::exists(client_ / "readme.txt"));
  EXPECT_EQ(archive("local.grf"),
            (std::map<std::string, std::string>{{"data\\event.txt", "event table v3\n"},
                                                {"data\\sprite\\zorva.spr", "new sprite\n"}}));
  Lines ini = SplitLines(ReadAll(client_ / "DATA.INI"));
  EXPECT_THAT(ini, ElementsAre("[Data]", "1=local.grf", "2=data.grf"));
  EXPECT_EQ(state()["applied"], 3);
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_FALSE(fs::exists(game_));

  r = launcher({"-check"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  out = SplitLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "client is up to date.");

  ASSERT_NO_FATAL_FAILURE(PublishPatch4(root_, src_, site_));
  size_t logBefore = srv_.Log().size();
  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  out = SplitLines(r.out);
  EXPECT_EQ(out.back(), "All 1 step(s) installed.") << r.out;
  std::string fetched = srv_.Log().substr(logBefore);
  EXPECT_EQ(count(fetched, "/patch/files/"), 1u) << fetched;
  EXPECT_EQ(archive("local.grf"),
            (std::map<std::string, std::string>{{"data\\event.txt", "event table v4\n"}}));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "newer setting\n");
  EXPECT_FALSE(fs::exists(client_ / "notes3.txt"));
  EXPECT_EQ(state()["applied"], 4);
  EXPECT_THAT(leftovers(), IsEmpty());

  // The theme export writes into the client folder, under its own name.
  r = launcher({"-export-theme"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Theme files written to " + winPath(client_) + "/theme\r\n"));
  EXPECT_TRUE(fs::exists(client_ / "theme" / "theme.css")) << r.out;
  EXPECT_EQ(outside(), before);
}

// No WebView2 runtime is installed under Wine: the window mode says why it has no window and
// runs the console with the same options, a preview included, as a player without the runtime
// gets it.
TEST_F(WineLauncher, WithoutTheWebViewRuntimeTheWindowModeRunsTheConsole) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"-nolaunch"}, "All 3 step(s) installed."},
      {{"-preview", "ready", "-nolaunch"}, "client is up to date."},
  };
  for (const auto& c : cases) {
    Exit r = launcher(c.args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("webview2 runtime not available")) << c.args[0];
    EXPECT_THAT(r.out + r.err, HasSubstr("running in the console")) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr(c.last)) << r.err;
  }
  EXPECT_EQ(state()["applied"], 3);
}

TEST_F(WineLauncher, CutDownloadFailsThenTheNextRunResumesIt) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve({"-cut", "100000"}));
  const int64_t zipSize = manifest()["base"]["size"].get<int64_t>();

  Exit r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ERROR: download client.zip: ")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Press Enter to close.")) << r.out;
  fs::path part = client_ / "client.zip.part";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = static_cast<int64_t>(fs::file_size(part));
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 100000);

  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
  EXPECT_THAT(srv_.Log(),
              HasSubstr(fmt::format("GET /patch/files/client.zip 206 {}\n", zipSize - kept)));
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(state()["applied"], 3);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_P(WinePlaces, SignsInThroughTheBrowserAndStartsTheWindowsGame) {
  if (std::string(ZORVA_E2E_CURL).empty()) GTEST_SKIP() << "the stand-in browser needs curl";
  ASSERT_NO_FATAL_FAILURE(publishSample());
  // The game's command line carries the name as it is, in any script.
  const std::string user = nonASCII_ ? "전사 José" : "Red Knight";
  ASSERT_TRUE(serve({"-user", user}));
  const Lines before = outside();

  Exit r = launcher({"-console"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NO_FATAL_FAILURE(ExpectBrowserSignIn(r.out, srv_.URL(), browserLog_, false));

  // The Windows game itself (no wine in between), in the client folder, with four arguments.
  Lines game = gameRecord();
  ASSERT_NO_FATAL_FAILURE(ExpectGameArguments(game, user));
  EXPECT_TRUE(strcasecmp(game[0].c_str(), winPath(client_).c_str()) == 0) << game[0];

  // The token is sealed in the roaming folder under the server's name and port: the prefix's
  // own, or the one %APPDATA% names.
  const std::string tokenName = fmt::format("account-127.0.0.1_{}.token", srv_.Port());
  fs::path roaming =
      nonASCII_ ? appData_ : fs::path(ZORVA_WINE_STATE) / "prefix" / "drive_c" / "users";
  fs::path token;
  for (const auto& e : fs::recursive_directory_iterator(roaming)) {
    if (e.path().filename() == tokenName) token = e.path();
  }
  ASSERT_FALSE(token.empty()) << "no token file under " << roaming;
  EXPECT_THAT(token.string(), HasSubstr("/AppData/Roaming/ZorvaRO/"));
  EXPECT_EQ(ReadAll(token).find("Test Player"), std::string::npos);

  // The next start asks for a ticket with the stored token, without the browser.
  fs::remove(game_);
  r = launcher({"-console"});
  ASSERT_NO_FATAL_FAILURE(ExpectStartWithoutSignIn(r, browserLog_));
  Lines again = gameRecord();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_NE(again[1], game[1]) << "a ticket is used once";
  fs::remove(token);
  EXPECT_EQ(outside(), before);
}

// The self-update: a newer build announced by the manifest replaces the running executable,
// which becomes exe.old, and starts with the same arguments; a later start removes exe.old.
// Before it, the owner's slip of a Linux build in `launcher`: the launcher downloads it, says
// what it is, leaves its own executable alone and patches on.
TEST_P(WinePlaces, SelfUpdateToANewerBuild) {
  // The newer build is this build with its version stamp raised in place.
  std::string bytes = ReadAll(launcherExe_);
  size_t at = std::string::npos;
  std::string version = versionStamp(bytes, &at);
  ASSERT_NE(at, std::string::npos) << "no version stamp in " << launcherExe_;
  if (version.empty() || version == "0.0.0")
    GTEST_SKIP() << "a build without ZORVA_VERSION never updates itself";
  std::string newer = version;
  newer.back() = newer.back() == '9' ? '8' : static_cast<char>(newer.back() + 1);
  if (newer.back() == '8') GTEST_SKIP() << "version " << version << " cannot be raised in place";
  std::string newBytes = bytes;
  newBytes.replace(at, version.size(), newer);
  WriteAll(site_ / "launcher" / "ZorvaRO-Launcher.exe", newBytes);

  ASSERT_NO_FATAL_FAILURE(publishSample());
  const std::string linuxBuild = launcherfile::testing::elfBytes({}, "a Linux launcher");
  WriteAll(site_ / "launcher" / "linux", linuxBuild);
  nlohmann::json m = manifest();
  m["launcher"] = {{"file", "launcher/linux"},
                   {"version", newer},
                   {"sha256", base::Hex(platform::Sha256Sum(linuxBuild))},
                   {"size", linuxBuild.size()}};
  WriteAll(site_ / "manifest.json", m.dump());
  ASSERT_TRUE(serve());
  const Lines before = outside();

  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("launcher update failed, carrying on: launcher " + newer +
                               " (launcher/linux) is a Linux x86-64 program, which does not run "
                               "on windows-x64; this build carries on"));
  EXPECT_EQ(state()["applied"], 3) << r.out;
  EXPECT_EQ(ReadAll(launcherExe_), bytes);
  for (const char* left : {".new", ".new.part", ".old"})
    EXPECT_FALSE(fs::exists(client_ / ("ZorvaRO-Launcher.exe" + std::string(left)))) << left;

  ASSERT_NO_FATAL_FAILURE(
      mkpatch({"manifest", (site_ / "manifest.json").string(), "launcher", "-file",
               (site_ / "launcher" / "ZorvaRO-Launcher.exe").string(), "-version", newer}));
  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The restarted build carries on with the same arguments and installs the client; its
  // output shares the console.
  for (auto deadline = Clock::now() + 180s; Clock::now() < deadline;) {
    if (fs::exists(client_ / "ZorvaRO-Launcher.state.json") && state()["applied"] == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadAll(launcherExe_), newBytes) << r.out;
  EXPECT_EQ(state()["applied"], 3) << r.out;
  std::this_thread::sleep_for(3s);  // the new build prints its last line and ends

  // A later start (the old process long gone) leaves no trace of the update.
  r = launcher({"-check"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.exe.old"));
  EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.exe.new"));
  EXPECT_EQ(SplitLines(r.out).back(), "client is up to date.");
  EXPECT_EQ(outside(), before);
}

// The windowed executable writes its console output to whatever its parent hands over: a
// Command Prompt's redirect into a file, or a pipe into another program.
TEST_F(WineLauncher, ConsoleOutputReachesARedirectAndAPipe) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  auto fromCmd = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = {
        ZORVA_WINE_RUN, ZORVA_WINE_STATE, "cmd",     "/c",      winPath(launcherExe_),
        "-dir",         winPath(client_), "-server", patchURL()};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return RunProgram(argv, {}, root_, 300s);
  };

  const fs::path report = root_ / "check.txt";
  Exit r = fromCmd({"-check", ">", winPath(report)});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  Lines lines = SplitLines(ReadAll(report));
  ASSERT_GE(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[1], "server: " + patchURL());
  EXPECT_THAT(lines[3], StartsWith("no game here: the full client ("));
  EXPECT_EQ(lines.back(), "  #3 Winter event") << ReadAll(report);

  r = fromCmd({"-console", "-nolaunch", "|", "more"});
  Lines piped = SplitLines(r.out);
  ASSERT_GE(piped.size(), 2u) << r.out << r.err;
  EXPECT_EQ(piped[1], "server: " + patchURL());
  EXPECT_EQ(piped.back(), "All 3 step(s) installed.") << r.out << r.err;
  EXPECT_EQ(state()["applied"], 3);
}

// Hostile input gets what it gets on Linux: links that another program planted in the client
// folder are refused or replaced, never written through, and nothing outside the folder changes.
TEST_F(WineLauncher, PlantedLinksAreRefused) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // Another program turns System/ into a link to a folder outside; patch 4 writes there.
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  WriteAll(outside / "new.lua", "outside, keep\n");
  fs::remove_all(client_ / "System");
  fs::create_directory_symlink(outside, client_ / "System");
  fs::path p4 = src_ / "patches" / "4";
  WriteAll(p4 / "System" / "new.lua", "through the link\n");
  ASSERT_NO_FATAL_FAILURE(
      mkpatch({"patch", site_.string(), p4.string(), "-id", "4", "-name", "Spring"}));
  r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("is a symbolic link that leads out of the client folder")) << r.out;
  EXPECT_EQ(ReadAll(outside / "new.lua"), "outside, keep\n");
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "new.lua");

  // A link planted under a loose file's name: the write goes beside it, never through it.
  fs::remove(client_ / "System");
  fs::create_directories(client_ / "System");
  fs::create_symlink(outside / "new.lua", client_ / "System" / "new.lua");
  r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(outside / "new.lua"), "outside, keep\n");
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "through the link\n");
  EXPECT_FALSE(fs::is_symlink(client_ / "System" / "new.lua"));
}

}  // namespace
