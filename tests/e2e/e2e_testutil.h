// The whole-program test harness: the built launcher, devserver and mkpatch run as separate
// processes, the way a server owner publishes a client and a player runs the launcher in the
// console. Each case publishes its own sample client and patches in a fresh temporary folder,
// serves them on a free loopback port and points the launcher at that port. HOME and
// XDG_CONFIG_HOME point into the case's folder, so sign-in tokens never touch the real user's
// files, and a stand-in browser (xdg-open) on the PATH plays the player who clicks "Allow".
//
// Shared by the test files of the e2e runner: e2e_test.cpp (what a player does),
// hostile_test.cpp (what a careless or hostile server does) and hostile_disk_test.cpp (what
// another program or a second launcher does to the client folder).
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/buildinfo.h"
#include "grf/grf.h"
#include "patcher/rate.h"
#include "platform/file.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using testutil::GameData;
using testutil::ReadAll;
using testutil::RunProgram;
using testutil::SplitLines;
using testutil::WriteAll;

inline void writeScript(const fs::path& p, const std::string& text) {
  WriteAll(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

inline size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The browser sign-in of a console run by a player who has not signed in yet: the prompt, the
// sign-in address on its own line (the one the stand-in browser was given), the account, then
// the game's start; with last, nothing follows.
inline void ExpectBrowserSignIn(const std::string& out, const std::string& siteURL,
                                const fs::path& browserLog, bool last) {
  Lines lines = SplitLines(out);
  auto at = std::find(lines.begin(), lines.end(),
                      "sign in on the website: your browser opens; allow the launcher there.");
  ASSERT_NE(at, lines.end()) << out;
  ASSERT_GE(lines.end() - at, 4) << out;
  EXPECT_THAT(at[1], StartsWith(siteURL + "launcher/authorize?"));
  EXPECT_EQ(ReadAll(browserLog), at[1] + "\n") << "the browser gets the address unchanged";
  EXPECT_EQ(at[2], "signed in as Test Player");
  EXPECT_EQ(at[3], "starting the game");
  if (last) {
    EXPECT_EQ(at + 4, lines.end()) << out;
  }
}

// The stand-in game's record after a sign-in as "Red Knight": its working folder, then a
// ticket, the user name as one argument, "1" and "zorva".
inline void ExpectGameArguments(const Lines& game, const std::string& user = "Red Knight") {
  ASSERT_EQ(game.size(), 5u) << "working folder and four arguments, got:\n"
                             << testing::PrintToString(game);
  EXPECT_THAT(game[1], StartsWith("-t:"));
  EXPECT_GT(game[1].size(), 3u);
  EXPECT_EQ(Lines(game.begin() + 2, game.end()), (Lines{user, "1", "zorva"}));
}

// A start with the kept token: a new ticket without the browser.
inline void ExpectStartWithoutSignIn(const testutil::Exit& r, const fs::path& browserLog) {
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("sign in"))) << r.out;
  EXPECT_EQ(SplitLines(r.out).back(), "starting the game");
  EXPECT_EQ(count(ReadAll(browserLog), "\n"), 1u) << "the browser opened again";
}

// A finished program; peakKiB is filled in when the run was measured.
struct Exit : testutil::Exit {
  Exit() = default;
  Exit(testutil::Exit e) : testutil::Exit(std::move(e)) {}  // NOLINT: a run is an Exit
  long peakKiB = -1;  // the program's peak resident set, when measured
};

inline nlohmann::json ReadJSON(const fs::path& p) { return nlohmann::json::parse(ReadAll(p)); }

// The files of a GRF archive, by stored name.
inline std::map<std::string, std::string> ArchiveFiles(const fs::path& path) {
  std::map<std::string, std::string> files;
  auto a = grf::Open(path.string());
  if (!a) {
    ADD_FAILURE() << path << ": " << a.error().Message();
    return files;
  }
  for (const auto& e : a->Entries()) {
    auto data = a->Read(e);
    if (!data) ADD_FAILURE() << e.Name << ": " << data.error().Message();
    files[e.Name] = data ? *data : "";
  }
  return files;
}

// Files under dir that only an interrupted or failed step leaves behind.
inline Lines Leftovers(const fs::path& dir) {
  Lines found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    for (const char* suffix : {".part", ".tmp", ".tolvanex", ".new", ".old"}) {
      if (n.ends_with(suffix)) found.push_back(e.path().string());
    }
  }
  return found;
}

// The lines of a file that another program writes, once it is there; none after limit.
inline Lines WaitForLines(const fs::path& p, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (fs::exists(p)) return SplitLines(ReadAll(p));
  }
  return {};
}

// tools/devserver as a separate process on a port the system picks.
class DevServer {
 public:
  DevServer() = default;
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer() { Stop(); }

  // Ends the server; Start may then run it again, with other switches.
  void Stop() {
    if (pid_ <= 0) return;
    const pid_t pid = std::exchange(pid_, -1);
    kill(pid, SIGTERM);
    if (testutil::WaitProgram(pid, 10s).timed_out)
      ADD_FAILURE() << "devserver did not stop on SIGTERM";
  }

  testing::AssertionResult Start(const fs::path& dir, const fs::path& root,
                                 std::vector<std::string> extra) {
    std::vector<std::string> argv = {ZORVA_E2E_DEVSERVER, "-root", root.string(), "-addr",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::path out = dir / "devserver.out";
    log_ = dir / "devserver.log";
    pid_ = testutil::StartProgram({argv, {}, out, log_});
    if (pid_ < 0) return testing::AssertionFailure() << "cannot start devserver";
    // The first line names the address once the socket is bound.
    const std::string prefix = "devserver listening on http://127.0.0.1:";
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      std::string first = ReadAll(out);
      if (first.find('\n') != std::string::npos) {
        if (!first.starts_with(prefix))
          return testing::AssertionFailure() << "devserver said: " << first;
        port_ = std::stoi(first.substr(prefix.size()));
        url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
        return testing::AssertionSuccess();
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return testing::AssertionFailure() << "devserver ended: " << ReadAll(log_);
      }
    }
    return testing::AssertionFailure() << "devserver did not report its address";
  }

  // "http://127.0.0.1:PORT/"
  const std::string& URL() const { return url_; }
  // One line per request, and a line for every download it cut.
  std::string Log() const { return ReadAll(log_); }
  int Port() const { return port_; }
  // Connections that carried requests so far (the server runs with -log-connections).
  size_t Connections() const { return count(Log(), " connection from "); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string url_;
  int port_ = 0;
};

// The sample a server owner publishes into site, from sources written under src, with mkpatch
// run in scratch: a full client that covers patch 1 (through 1), and patches 1 to 3 with
// data/ files, loose files and deletions. putGame writes the full client's game,
// ragnarok.exe, at the path it is given.
inline void PublishSample(const fs::path& scratch, const fs::path& src, const fs::path& site,
                          const std::function<void(const fs::path&)>& putGame) {
  auto mkpatch = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ZORVA_E2E_MKPATCH);
    testutil::RunTool(args, scratch);
  };
  fs::path c = src / "client";
  fs::create_directories(c);
  putGame(c / "ragnarok.exe");
  WriteAll(src / "grfdata" / "data" / "sprite" / "poring.spr", "sample sprite\n");
  WriteAll(src / "grfdata" / "data" / "clientinfo.xml", "clientinfo\n");
  ASSERT_NO_FATAL_FAILURE(mkpatch({"grf", (src / "grfdata").string(), (c / "data.grf").string()}));
  WriteAll(c / "DATA.INI", "[Data]\r\n1=data.grf\r\n");
  WriteAll(c / "readme.txt", "readme of the sample client\n");
  WriteAll(c / "System" / "old.lua", "old setting\n");
  WriteAll(c / "data" / "texture" / "loading.bmp", GameData(300000, 1));
  ASSERT_NO_FATAL_FAILURE(mkpatch(
      {"base", site.string(), c.string(), "-through", "1", "-created", "2026-12-01T10:00:00Z"}));

  fs::path p = src / "patches";
  WriteAll(p / "1" / "data" / "p1.txt", "first patch, inside the full client\n");
  WriteAll(p / "2" / "data" / "sprite" / "zorva.spr", "new sprite\n");
  WriteAll(p / "2" / "System" / "new.lua", "new setting\n");
  WriteAll(p / "3" / "data" / "event.txt", "event table v3\n");
  WriteAll(p / "3" / "notes3.txt", "notes of patch 3\n");
  ASSERT_NO_FATAL_FAILURE(
      mkpatch({"patch", site.string(), (p / "1").string(), "-id", "1", "-name", "Opening"}));
  ASSERT_NO_FATAL_FAILURE(mkpatch({"patch", site.string(), (p / "2").string(), "-id", "2", "-name",
                                   "New sprite", "-delete", "System/old.lua"}));
  ASSERT_NO_FATAL_FAILURE(mkpatch({"patch", site.string(), (p / "3").string(), "-id", "3", "-name",
                                   "Winter event", "-delete", "readme.txt"}));
  ASSERT_NO_FATAL_FAILURE(mkpatch({"manifest", (site / "manifest.json").string(), "client",
                                   "-game-exe", "ragnarok.exe", "-client-version", "e2e sample"}));
}

// The owner's next release after PublishSample: patch 4 replaces a data/ file and deletes one
// data/ and one loose file, so an update installs exactly one step.
inline void PublishPatch4(const fs::path& scratch, const fs::path& src, const fs::path& site) {
  fs::path p4 = src / "patches" / "4";
  WriteAll(p4 / "data" / "event.txt", "event table v4\n");
  WriteAll(p4 / "System" / "new.lua", "newer setting\n");
  testutil::RunTool({ZORVA_E2E_MKPATCH, "patch", site.string(), p4.string(), "-id", "4", "-name",
                     "Spring", "-delete", "data/sprite/zorva.spr", "-delete", "notes3.txt"},
                    scratch);
}

class Launcher : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path);
    site_ = root_ / "site";
    src_ = root_ / "src";
    client_ = root_ / "client";
    home_ = root_ / "home";
    fs::create_directories(site_);
    fs::create_directories(home_);
    browserLog_ = root_ / "browser.txt";
    game_ = client_ / "game-started.txt";

    if (std::string curl = ZORVA_E2E_CURL; !curl.empty()) {
      writeScript(
          root_ / "bin" / "xdg-open",
          "#!/bin/sh\n"
          "# Stand-in browser: notes the address, then does what a browser does after \"Allow\".\n"
          "printf '%s\\n' \"$1\" >>'" +
              browserLog_.string() +
              "'\n"
              "'" +
              curl + "' -sS -L -o /dev/null \"$1\" &\n");
    }
  }

  void TearDown() override { tmp_.KeepIfFailed("e2e"); }

  void mkpatch(std::vector<std::string> args) {
    args.insert(args.begin(), ZORVA_E2E_MKPATCH);
    testutil::RunTool(args, root_);
  }

  void publishSample() {
    PublishSample(root_, src_, site_, [](const fs::path& game) {
      writeScript(
          game,
          "#!/bin/sh\n"
          "# Stand-in game: records its working folder and its arguments, one a line.\n"
          "out=\"$(dirname \"$0\")/game-started\"\n"
          "{ pwd -P; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >\"$out.tmp\" && mv "
          "\"$out.tmp\" \"$out.txt\"\n");
    });
  }

  testing::AssertionResult serve(std::vector<std::string> extra = {}) {
    // A build that signs its requests talks only to a server that holds the same key.
    if (std::string key = app::BuildSigningKey(); !key.empty()) {
      fs::path keyFile = root_ / "signing.key";
      if (!platform::WriteFile(keyFile, key, platform::Perm::kOwnerOnly)) {
        return testing::AssertionFailure() << "cannot write the key file";
      }
      extra.insert(extra.end(), {"-key-file", keyFile.string()});
    }
    return srv_.Start(root_, site_, extra);
  }

  std::string patchURL() const { return srv_.URL() + "patch/"; }

  // The launcher as a player starts it in the client folder's console.
  Exit launcher(std::vector<std::string> flags) { return launch(std::move(flags), false); }

  // The same, with its peak resident set measured from outside by GNU time (a child's
  // ru_maxrss would also count this process, whose pages a spawned child starts from).
  Exit launcherMeasured(std::vector<std::string> flags) { return launch(std::move(flags), true); }

  Exit launch(std::vector<std::string> flags, bool measure) {
    std::vector<std::string> argv = {ZORVA_E2E_LAUNCHER, "-dir", client_.string(), "-server",
                                     patchURL()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const fs::path peak = root_ / "peak.txt";
    if (measure) {
      fs::remove(peak);
      argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak.string()});
    }
    std::string path = (root_ / "bin").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    Exit r = RunProgram(argv,
                        {{"HOME", home_.string()},
                         {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                         {"PATH", path}},
                        root_);
    if (measure) {
      // The last line is the figure; a line before it may say how the program exited.
      Lines l = SplitLines(ReadAll(peak));
      if (l.empty()) {
        ADD_FAILURE() << "no peak memory figure from /usr/bin/time";
      } else {
        r.peakKiB = std::atol(l.back().c_str());
      }
    }
    return r;
  }

  Lines header() const {
    return {fmt::format("tolvanex {}  |  client: {}", app::Version(), client_.string()),
            "server: " + patchURL()};
  }

  nlohmann::json manifest() const { return ReadJSON(site_ / "manifest.json"); }
  std::map<std::string, std::string> archive(const std::string& name) {
    return ArchiveFiles(client_ / name);
  }
  Lines leftovers() const { return Leftovers(client_); }
  nlohmann::json state() const { return ReadJSON(client_ / "ZorvaRO-Launcher.state.json"); }
  // The stand-in game runs detached from the launcher: wait for its record a while.
  Lines gameRecord() const { return WaitForLines(game_, 15s); }

  testutil::TempDir tmp_{"zorva-e2e"};
  fs::path root_, site_, src_, client_, home_, browserLog_, game_;
  DevServer srv_;
};

}  // namespace e2e
