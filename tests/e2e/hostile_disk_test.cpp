// Whole-program tests of the launcher against what another program on the same machine does to
// the client folder (see e2e_testutil.h): links planted at the names the launcher writes, and a
// second launcher started while the first one works in the folder.
#include <iostream>

#include "e2e_testutil.h"

namespace {

using namespace e2e;

class HostileDisk : public Launcher {
 protected:
  // Every file and folder below dir, with its content (a link: where it points).
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (e.is_symlink()) {
        files[rel] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_directory()) {
        files[rel] = "/";
      } else {
        files[rel] = ReadAll(e.path());
      }
    }
    return files;
  }
};

// A link planted at a name the launcher writes, pointing out of the client folder, is refused or
// replaced, never written through: what lies outside stays as it was, and a target that did not
// exist is not created. The names are the temporaries of every writer (downloads, the state
// file, the archive merge, DATA.INI, a patch's loose files), the folder lock, the archive itself,
// and the folders and files the full client's ZIP unpacks into.
TEST_F(HostileDisk, PlantedLinksAreNeverWrittenThrough) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const std::string done = "\nAll 3 step(s) installed.\n";
  struct Case {
    const char* name;  // in the client folder
    bool folder;       // a link to a folder outside, which holds what the ZIP would put there
    // The run's exit code with the link pointing at something outside, and with it dangling.
    // 0: the link was replaced or removed; 1: the run refused it.
    int wantCode, wantCodeDangling;
    bool besideLauncher = false;  // the launcher runs from the client folder
  } cases[] = {
      {"client.zip.part", false, 0, 0},
      {"p0002.grf.part", false, 0, 0},
      {"p0003.grf.part", false, 0, 0},
      {"ZorvaRO-Launcher.state.json.tmp", false, 0, 0},
      {"local.grf.tmp", false, 0, 0},
      {"DATA.INI.tmp", false, 0, 0},
      {"System/new.lua.tolvanex", false, 0, 0},
      {"notes3.txt.tolvanex", false, 0, 0},
      // A self-update's files beside the launcher.
      {"ZorvaRO-Launcher.new.part", false, 0, 0, true},
      {"ZorvaRO-Launcher.new", false, 0, 0, true},
      {"ZorvaRO-Launcher.old", false, 0, 0, true},
      {"ZorvaRO-Launcher.lock", false, 1, 1},
      // The archive patches merge into is read through a link (it is only read) and then
      // replaced; a link to what is not an archive is a damaged archive.
      {"local.grf", false, 1, 0},
      {"readme.txt", false, 1, 1},
      {"System", true, 1, 1},
      {"data", true, 1, 1},
      {"data/texture", true, 1, 1},
  };
  const fs::path outside = root_ / "outside";
  for (const auto& c : cases) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, dangling ? "dangling" : "to a file outside"));
      fs::remove_all(client_);
      fs::remove_all(outside);
      fs::create_directories(outside);
      const fs::path planted = client_ / c.name;
      fs::create_directories(planted.parent_path());
      // What the launcher would write there, had it followed the link.
      const fs::path target = c.folder ? outside / "folder" : outside / "victim";
      if (!dangling) {
        if (c.folder) {
          WriteAll(target / "old.lua", "precious");
          WriteAll(target / "loading.bmp", "precious");
          WriteAll(target / "texture" / "loading.bmp", "precious");
        } else {
          WriteAll(target, "precious");
        }
      }
      if (c.folder) {
        fs::create_directory_symlink(target, planted);
      } else {
        fs::create_symlink(target, planted);
      }
      const auto before = snapshot(outside);

      Exit r;
      if (c.besideLauncher) {
        const fs::path exe = client_ / "ZorvaRO-Launcher";
        fs::copy_file(ZORVA_E2E_LAUNCHER, exe);
        fs::permissions(exe, fs::perms::owner_all);
        r = RunProgram(
            {exe.string(), "-dir", client_.string(), "-server", patchURL(), "-console",
             "-nolaunch"},
            {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}},
            root_.string());
      } else {
        r = launcher({"-console", "-nolaunch"});
      }
      const int want = dangling ? c.wantCodeDangling : c.wantCode;
      EXPECT_EQ(r.code, want) << r.out << r.err;
      if (want == 0) {
        EXPECT_THAT(r.out, HasSubstr(done)) << r.out;
        EXPECT_FALSE(fs::is_symlink(planted)) << "the link was used, not replaced";
        EXPECT_THAT(leftovers(), IsEmpty());
      } else {
        EXPECT_THAT(r.out, HasSubstr("\nERROR: ")) << r.out;
      }
      EXPECT_EQ(snapshot(outside), before) << r.out;
    }
  }
}

// A second launcher started while the first one works in the folder says so, exits 1 and
// changes nothing; the first one finishes as if alone. The first run is held at a download by
// the server until the second has ended, so the two overlap on every run, whatever the timing.
TEST_F(HostileDisk, ASecondLauncherIsRefusedWhileTheFirstWorks) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const fs::path release = root_ / "release";
  ASSERT_TRUE(serve({"-hold", "files/p0002.grf=" + release.string()}));

  std::vector<std::string> argv = {ZORVA_E2E_LAUNCHER, "-dir",     client_.string(), "-server",
                                   patchURL(),         "-console", "-nolaunch"};
  const testutil::Env env = {{"HOME", home_.string()},
                             {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
  const pid_t first = testutil::StartProgram(
      {argv, env, (root_ / "first.out").string(), (root_ / "first.err").string()});
  ASSERT_GT(first, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{first};

  // The first launcher has unpacked the full client and asked for patch 2.
  bool held = false;
  for (auto deadline = Clock::now() + 60s; !held && Clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    held = srv_.Log().find(" hold files/p0002.grf until ") != std::string::npos;
  }
  ASSERT_TRUE(held) << srv_.Log() << ReadAll(root_ / "first.out");
  const auto during = snapshot(client_);
  ASSERT_TRUE(during.contains("data.grf")) << "the first run is past the full client";

  Exit second = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("\nERROR: another launcher is already working in this "
                                    "folder; close it, then start the launcher again\n"))
      << second.out;
  EXPECT_EQ(snapshot(client_), during) << "the second launcher changed the folder";

  WriteAll(release, "go");
  int status = -1;
  for (auto deadline = Clock::now() + 90s; Clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (waitpid(first, &status, WNOHANG) == first) {
      reap.pid = -1;
      break;
    }
  }
  ASSERT_EQ(reap.pid, -1) << "the first launcher did not end";
  const std::string out = ReadAll(root_ / "first.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << ReadAll(root_ / "first.err");
  EXPECT_THAT(out, HasSubstr("\nAll 3 step(s) installed.\n")) << out;

  // The folder is whole: every patch in the archive and the state, nothing half-written.
  EXPECT_EQ(archive("local.grf"),
            (std::map<std::string, std::string>{{"data\\event.txt", "event table v3\n"},
                                                {"data\\sprite\\zorva.spr", "new sprite\n"}}));
  EXPECT_EQ(state()["applied"], 3);
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "new setting\n");
  EXPECT_EQ(ReadAll(client_ / "notes3.txt"), "notes of patch 3\n");
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_EQ(count(srv_.Log(), "GET /patch/files/p0002.grf 200 "), 1u) << srv_.Log();

  // With the first one gone, the folder is free again.
  Exit again = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
}

// -check promises to leave the folder exactly as it found it, even where a run would tidy up
// first: a self-update's leftover beside the launcher and an older build's settings and state
// stay, with their sizes and times, and the check reads the older files where they lie.
TEST_F(HostileDisk, CheckLeavesLeftoversAndOlderFilesAsTheyAre) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  ASSERT_EQ(launcher({"-console", "-nolaunch"}).code, 0);
  fs::rename(client_ / "ZorvaRO-Launcher.state.json", client_ / "tolvanex.state.json");
  WriteAll(client_ / "tolvanex.ini", "server=" + patchURL() + "\r\n");
  const fs::path exe = client_ / "ZorvaRO-Launcher";
  fs::copy_file(ZORVA_E2E_LAUNCHER, exe);
  fs::permissions(exe, fs::perms::owner_all);
  WriteAll(client_ / "ZorvaRO-Launcher.new.part", "half of a new build");
  WriteAll(client_ / "ZorvaRO-Launcher.old", "the build before");

  // Every entry with its kind, size and modification time.
  auto listing = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(client_)) {
      const auto t = fs::last_write_time(e.path()).time_since_epoch().count();
      out[fs::relative(e.path(), client_).string()] =
          e.is_directory() ? fmt::format("folder {}", t)
                           : fmt::format("{} bytes {}", fs::file_size(e.path()), t);
    }
    return out;
  };
  const auto before = listing();
  Exit r = RunProgram({exe.string(), "-dir", client_.string(), "-check"},
                      {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}},
                      root_.string());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "client is up to date.") << r.out;
  EXPECT_EQ(listing(), before);

  // A run tidies up, once it holds the folder.
  r = RunProgram({exe.string(), "-dir", client_.string(), "-console", "-nolaunch"},
                 {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}},
                 root_.string());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* gone : {"ZorvaRO-Launcher.new.part", "ZorvaRO-Launcher.old", "tolvanex.ini",
                           "tolvanex.state.json"}) {
    EXPECT_FALSE(fs::exists(client_ / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(client_ / "ZorvaRO-Launcher.ini"));
  EXPECT_EQ(state()["applied"], 3);
}

}  // namespace
