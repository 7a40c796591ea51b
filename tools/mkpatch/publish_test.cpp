// mkpatch publish against a published folder: what it writes, what it refuses, and that no
// failure, full disk or kill ever shows players a manifest whose files are not all in place.
#include "publish.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "grf/grf.h"
#include "launcherfile/buildinfo.h"
#include "launcherfile/executable_testutil.h"
#include "minisig/minisig.h"
#include "minisig/minisig_testutil.h"
#include "mkpatch.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Files = std::map<std::string, std::string>;

// Every file and folder under root with its bytes ("<dir>" for folders), dot names included.
Files snapshot(const fs::path& root) {
  Files out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    out[rel] =
        e.is_directory() ? "<dir>" : platform::ReadFile(e.path().string()).value_or("<unreadable>");
  }
  return out;
}

std::vector<std::string> dotNames(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
  }
  return out;
}

std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Publish : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) tmp_.Keep();
  }

  fs::path make(const std::string& name, const Files& files) {
    fs::path p = dir / name;
    fs::create_directories(p);
    for (const auto& [rel, content] : files) testutil::WriteAll((p / rel).string(), content);
    return p;
  }

  mkpatch::Release patch(int64_t id, const fs::path& source) {
    mkpatch::Release r;
    r.kind = mkpatch::ReleaseKind::kPatch;
    r.root = root.string();
    r.source = source.string();
    r.patch.id = id;
    r.patch.created = "2026-12-01T10:00:00Z";
    return r;
  }

  mkpatch::Release fullClient(const fs::path& source) {
    mkpatch::Release r;
    r.kind = mkpatch::ReleaseKind::kBase;
    r.root = root.string();
    r.source = source.string();
    r.base.through = 1;
    r.base.created = "2026-12-01T10:00:00Z";
    return r;
  }

  // A launcher build: a file with the given bytes, published under version.
  mkpatch::Release launcher(const std::string& file, const std::string& bytes,
                            const std::string& version) {
    fs::path p = dir / "builds" / version / file;
    testutil::WriteAll(p.string(), bytes);
    mkpatch::Release r;
    r.kind = mkpatch::ReleaseKind::kLauncher;
    r.root = root.string();
    r.source = p.string();
    r.launcherVersion = version;
    return r;
  }

  // A folder with a full client and patch 1, as a server owner has after the first release.
  void firstRelease() {
    auto first =
        fullClient(make("client", {{"ragnarok.exe", "MZ stand-in"}, {"data.grf", noise(5000, 1)}}));
    first.init = true;
    first.gameExe = "ragnarok.exe";
    auto b = mkpatch::Publish(first);
    ASSERT_TRUE(b) << b.error().Message();
    auto p = mkpatch::Publish(patch(1, make("p1", {{"data/one.txt", "one"}})));
    ASSERT_TRUE(p) << p.error().Message();
  }

  nlohmann::json manifest() {
    return nlohmann::json::parse(platform::ReadFile((root / "manifest.json").string()).value());
  }

  testutil::TempDir tmp_{"publish"};
  fs::path dir = tmp_.path, root = dir / "site";
};

TEST_F(Publish, PatchesFullClientAndLauncherLandWithMatchingEntries) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  // Patch 2 arrives as a finished archive, the launcher as one file.
  fs::path grf = dir / "built.grf";
  ASSERT_TRUE(mkpatch::BuildGRF(make("p2", {{"data/two.txt", "two"}, {"readme.txt", "r"}}).string(),
                                grf.string()));
  auto r2 = patch(2, grf);
  r2.patch.name = "Second";
  r2.patch.deletes = std::vector<std::string>{"data\\one.txt"};
  r2.clientVersion = "2026-12";
  r2.newTopLevel = true;  // readme.txt is new next to the full client's files
  ASSERT_TRUE(mkpatch::Publish(r2));
  const std::string exe = launcherfile::testing::peBytes({}, "launcher 1.2.3");
  mkpatch::Release l = launcher("ZorvaRO-Launcher.exe", exe, "1.2.3");
  auto lp = mkpatch::Publish(l);
  ASSERT_TRUE(lp) << lp.error().Message();
  EXPECT_EQ(lp->file, "files/ZorvaRO-Launcher-1.2.3.exe");

  auto m = manifest();
  const std::string zip = m["base"]["file"];
  EXPECT_THAT(zip, ::testing::MatchesRegex("client-[0-9a-f]{12}\\.zip"));
  EXPECT_EQ(m["base"]["files"], 2);
  EXPECT_EQ(m["base"]["unpacked"], 5011);
  EXPECT_EQ(m["base"]["through"], 1);
  EXPECT_EQ(m["client_version"], "2026-12");
  ASSERT_EQ(m["patches"].size(), 2u);
  EXPECT_EQ(m["patches"][0]["file"], "p0001.grf");
  EXPECT_EQ(m["patches"][1]["file"], "p0002.grf");
  EXPECT_EQ(m["patches"][1]["name"], "Second");
  EXPECT_EQ(m["patches"][1]["files"], 2);
  EXPECT_EQ(m["patches"][1]["deletes"], nlohmann::json({"data/one.txt"}));
  EXPECT_EQ(platform::ReadFile((root / "files" / "p0002.grf").string()).value(),
            platform::ReadFile(grf.string()).value());
  EXPECT_EQ(m["launcher"], nlohmann::json({{"file", "files/ZorvaRO-Launcher-1.2.3.exe"},
                                           {"version", "1.2.3"},
                                           {"sha256", mkpatch::HashFile(l.source).value()},
                                           {"size", exe.size()}}));
  auto checked = mkpatch::CheckFolder(root.string());
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(*checked, 4);
  EXPECT_THAT(dotNames(root), ::testing::ElementsAre((root / ".publish-lock").string()))
      << "no staging or temporary file stays behind, only the lock";

  // Publishing the same patch again changes only the texts: the file is the same bytes.
  auto again = patch(1, dir / "p1");
  again.patch.notes = "fixed typo";
  auto a = mkpatch::Publish(again);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->existed);
  EXPECT_EQ(manifest()["patches"][0]["notes"], "fixed typo");
  EXPECT_EQ(manifest()["patches"][0]["sha256"], m["patches"][0]["sha256"]);
}

TEST_F(Publish, RefusalsLeaveTheFolderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  fs::path p3 = make("p3", {{"data/three.txt", "three"}});
  ASSERT_TRUE(platform::WriteFile((dir / "not-a-grf.grf").string(), "plain text"));
  ASSERT_TRUE(platform::WriteFile((dir / "not-a-zip.zip").string(), "plain text"));
  struct Case {
    std::string what;
    mkpatch::Release r;
    std::string error;
  };
  auto with = [](mkpatch::Release r, auto change) {
    change(r);
    return r;
  };
  using R = mkpatch::Release;
  const std::vector<Case> cases = {
      {"patch number 0", patch(0, p3), "id above 0"},
      {"deletion outside the client",
       with(patch(3, p3), [](R& r) { r.patch.deletes = std::vector<std::string>{"../evil.dll"}; }),
       "unsafe deletion path"},
      {"time that is not RFC 3339", with(patch(3, p3), [](R& r) { r.patch.created = "yesterday"; }),
       "RFC 3339"},
      {"name in a subfolder", with(patch(3, p3), [](R& r) { r.name = "sub/p.grf"; }),
       "plain file name"},
      {"hidden name", with(patch(3, p3), [](R& r) { r.name = ".p.grf"; }), "plain file name"},
      {"name with a space", with(patch(3, p3), [](R& r) { r.name = "p 3.grf"; }),
       "plain file name"},
      {"published name for other bytes", with(patch(3, p3), [](R& r) { r.name = "p0001.grf"; }),
       "files/p0001.grf is already published with other content"},
      {"published patch number for another patch",
       with(patch(1, p3), [](R& r) { r.name = "p0003.grf"; }),
       "patch 1 is already published as files/p0001.grf"},
      {"missing source", patch(3, dir / "nowhere"), "no such file or folder"},
      {"patch that is not a GRF archive", patch(3, dir / "not-a-grf.grf"), "not a GRF patch"},
      {"full client that is not a ZIP archive", fullClient(dir / "not-a-zip.zip"),
       "not a ZIP archive"},
      {"launcher without a version",
       with(R{},
            [&](R& r) {
              r.kind = mkpatch::ReleaseKind::kLauncher;
              r.root = root.string();
              r.source = (dir / "not-a-zip.zip").string();
            }),
       "needs -version"},
      {"launcher given as a folder",
       with(R{},
            [&](R& r) {
              r.kind = mkpatch::ReleaseKind::kLauncher;
              r.root = root.string();
              r.source = p3.string();
              r.launcherVersion = "2.0";
            }),
       "one file"},
      {"launcher build that is no program", launcher("ZorvaRO-Launcher.exe", "plain text", "2.0"),
       "not a launcher build: neither a Windows x64 nor a Linux x86-64 program"},
      {"32-bit Windows launcher build",
       launcher("ZorvaRO-Launcher.exe",
                launcherfile::testing::peBytes({.machine = 0x14C, .magic = 0x10B}), "2.1"),
       "not a launcher build"},
      {"full client that ships local.grf",
       fullClient(make("c-local", {{"ragnarok.exe", "x"}, {"local.grf", "x"}})),
       "ships local.grf, the archive the launcher writes the patches into"},
      {"full client that ships the launcher's settings",
       fullClient(make("c-ini", {{"ragnarok.exe", "x"}, {"sub/ZorvaRO-Launcher.ini", "x"}})),
       "ships sub/ZorvaRO-Launcher.ini, one of the launcher's own files"},
      {"full client without the game executable the manifest names",
       fullClient(make("c-noexe", {{"data.grf", "x"}})),
       "the game executable ragnarok.exe is neither in the full client"},
      {"game executable outside the client folder",
       with(patch(3, p3), [](R& r) { r.gameExe = "../../evil.exe"; }),
       "-game-exe \"../../evil.exe\": want the game's file name inside the client folder"},
      {"game executable that is the launcher",
       with(patch(3, p3), [](R& r) { r.gameExe = "ZorvaRO-Launcher.exe"; }),
       "want the game's file name"},
      {"game executable in no published file",
       with(patch(3, p3), [](R& r) { r.gameExe = "missing.exe"; }),
       "the game executable missing.exe is neither in the full client"},
      // Mistakes that every install would keep, refused before they go out.
      {"patch deleting the game executable",
       with(patch(3, p3), [](R& r) { r.patch.deletes = std::vector<std::string>{"RAGNAROK.EXE"}; }),
       "-delete \"RAGNAROK.EXE\": the game's executable, which players' launchers never delete"},
      {"deletion of a name nothing published holds",
       with(patch(3, p3),
            [](R& r) { r.patch.deletes = std::vector<std::string>{"data/tree.txt"}; }),
       "-delete data/tree.txt: neither the full client nor any published patch holds it"},
      {"game executable that is a text file",
       with(patch(3, make("p3-readme", {{"readme.txt", "read me"}})),
            [](R& r) { r.gameExe = "readme.txt"; }),
       "-game-exe readme.txt: not a program"},
      {"new top-level folder, a likely typo",
       patch(3, make("p3-typo", {{"Sytem/iteminfo.lub", "x"}, {"data/three.txt", "3"}})),
       "warning: the patch brings Sytem at the top of the client folder"},
  };
  // As a folder published by other means would be: without the lock file, which a refused
  // publish must not leave behind either.
  fs::remove(root / ".publish-lock");
  const Files before = snapshot(root);
  for (const auto& c : cases) {
    auto got = mkpatch::Publish(c.r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.what;
    EXPECT_EQ(snapshot(root), before) << c.what;
  }

  // A second publish while one runs would rewrite the manifest from what it read, losing one.
  auto held = platform::LockFolder(root.string(), ".publish-lock");
  ASSERT_TRUE(held);
  const Files busyBefore = snapshot(root);
  auto busy = mkpatch::Publish(patch(3, p3));
  *held = platform::FolderLock();
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), HasSubstr("another publish is running in this folder"));
  EXPECT_EQ(snapshot(root), busyBefore);
  EXPECT_TRUE(mkpatch::Publish(patch(3, p3)));
}

TEST_F(Publish, RefusesAManifestThatWouldNotMatchItsFiles) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  const fs::path p1 = root / "files" / "p0001.grf";
  const std::string good = platform::ReadFile(p1.string()).value();
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"same size, other bytes",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 1;
         ASSERT_TRUE(platform::WriteFile(p1.string(), bad));
       },
       "files/p0001.grf: SHA-256 "},
      {"cut short", [&] { ASSERT_TRUE(platform::WriteFile(p1.string(), good.substr(0, 10))); },
       "files/p0001.grf: 10 bytes, the manifest says"},
      {"gone", [&] { fs::remove(p1); }, "files/p0001.grf: missing"},
  };
  fs::path p2 = make("p2", {{"data/two.txt", "two"}});
  for (const auto& c : cases) {
    c.damage();
    const Files before = snapshot(root);
    auto got = mkpatch::Publish(patch(2, p2));
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), HasSubstr("would not match the files it names"));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.what;
    EXPECT_EQ(snapshot(root), before) << c.what;
    auto checked = mkpatch::CheckFolder(root.string());
    ASSERT_FALSE(checked) << c.what;
    EXPECT_THAT(checked.error().Message(), HasSubstr(c.error)) << c.what;
    ASSERT_TRUE(platform::WriteFile(p1.string(), good));
  }
  EXPECT_TRUE(mkpatch::Publish(patch(2, p2))) << "repaired, the folder takes patch 2";
}

// The child publishes under a file size limit (as if the disk filled up) and writes its error
// beside the folder, so the test can tell where it stopped.
TEST_F(Publish, FullDiskLeavesTheFolderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  const fs::path errFile = dir / "child-error.txt";
  auto publishUnder = [&](rlim_t limit, const mkpatch::Release& r) {
    fs::remove(errFile);
    return testutil::WithDiskFullAt(limit, [&] {
      auto got = mkpatch::Publish(r);
      if (!got) (void)platform::WriteFile(errFile.string(), got.error().Message());
      return bool(got);
    });
  };
  struct Case {
    std::string what;
    mkpatch::Release r;
    std::string stoppedAt;
  };
  // Patch 2 is larger than the limit; patch 3 fits, but its long notes make the manifest larger.
  auto bigNotes = patch(3, make("p3", {{"data/three.txt", "three"}}));
  bigNotes.patch.notes = std::string(100000, 'n');
  const std::vector<Case> cases = {
      {"archive larger than the disk", patch(2, make("p2", {{"data/big.bin", noise(200000, 2)}})),
       ".publish-staging"},
      {"manifest larger than the disk", bigNotes, ".manifest.json.publish"},
  };
  for (const auto& c : cases) {
    const Files before = snapshot(root);
    EXPECT_EQ(publishUnder(64 * 1024, c.r), 1) << c.what;
    EXPECT_THAT(platform::ReadFile(errFile.string()).value_or(""), HasSubstr(c.stoppedAt))
        << c.what;
    EXPECT_EQ(snapshot(root), before) << c.what;
    EXPECT_EQ(publishUnder(1 << 30, c.r), 0) << c.what << ": with room it goes through";
  }

  // A first publish into a folder that did not exist leaves no folder behind.
  root = dir / "new" / "site";
  auto first = patch(1, dir / "p2");
  first.init = true;
  EXPECT_EQ(publishUnder(1024, first), 1);
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A killed publish, wherever it stops, leaves the old manifest or the new one, each matching its
// files, and running the same command again finishes the job.
TEST_F(Publish, KilledAnywhereNeverShowsAManifestBeforeItsFiles) {
  const std::string strace = ZORVA_STRACE;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  const fs::path start = dir / "start";
  fs::copy(root, start, fs::copy_options::recursive);
  fs::path p2 = make("p2", {{"data/two.txt", "two"}, {"System/two.lua", noise(3000, 3)}});
  auto command = [&](const fs::path& site) {
    return std::vector<std::string>{
        ZORVA_MKPATCH, "publish",  site.string(),          "patch", p2.string(), "-id",
        "2",           "-created", "2026-12-02T10:00:00Z", "-name", "Two",       "-new-top-level"};
  };
  // LeakSanitizer cannot stop the world under strace's ptrace and aborts at exit; the leak
  // check of a sanitizer build is not what this test is about.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const testutil::Env env{
      {"ASAN_OPTIONS", asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0"}};
  auto run = [&](std::vector<std::string> argv) {
    return testutil::WaitProgram(
               testutil::StartProgram({argv, env, "/dev/null", (dir / "child.err").string()}))
        .ShellCode();
  };

  const fs::path ref = dir / "reference";
  fs::copy(start, ref, fs::copy_options::recursive);
  ASSERT_EQ(run(command(ref)), 0) << platform::ReadFile((dir / "child.err").string()).value_or("");
  const std::string oldManifest = platform::ReadFile((start / "manifest.json").string()).value();
  const std::string newManifest = platform::ReadFile((ref / "manifest.json").string()).value();
  ASSERT_NE(oldManifest, newManifest);

  const char* calls[] = {"openat",    "write",  "pwrite64", "ftruncate", "fsync",
                         "fdatasync", "rename", "renameat", "renameat2", "unlink",
                         "unlinkat",  "mkdir",  "mkdirat",  "link",      "linkat"};
  int kills = 0;
  for (const std::string call : calls) {
    for (int n = 1;; n++) {
      const fs::path site = dir / "killed";
      fs::remove_all(site);
      fs::copy(start, site, fs::copy_options::recursive);
      std::vector<std::string> argv = {strace,
                                       "-f",
                                       "-qq",
                                       "-o",
                                       "/dev/null",
                                       "-e",
                                       "trace=" + call,
                                       "-e",
                                       "inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
      for (auto& a : command(site)) argv.push_back(a);
      const int rc = run(argv);
      if (rc == 0) break;  // fewer calls than n
      ASSERT_EQ(rc, 128 + SIGKILL) << call << " #" << n;
      kills++;
      const std::string where = call + " #" + std::to_string(n);
      const std::string seen = platform::ReadFile((site / "manifest.json").string()).value_or("");
      EXPECT_TRUE(seen == oldManifest || seen == newManifest) << where << ": " << seen;
      auto checked = mkpatch::CheckFolder(site.string());
      EXPECT_TRUE(checked) << where << ": " << checked.error().Message();

      ASSERT_EQ(run(command(site)), 0)
          << where
          << ", then again: " << platform::ReadFile((dir / "child.err").string()).value_or("");
      EXPECT_EQ(snapshot(site), snapshot(ref)) << where << ", then again";
    }
  }
  EXPECT_GT(kills, 0) << "strace killed nothing";
}

TEST_F(Publish, AFolderWithoutManifestNeedsInit) {
  fs::path p1 = make("p1", {{"data/one.txt", "one"}});
  // A typo in the folder's name must not start a second, empty published folder.
  root = dir / "sitee";
  auto typo = mkpatch::Publish(patch(1, p1));
  ASSERT_FALSE(typo);
  EXPECT_THAT(typo.error().Message(), HasSubstr("no manifest.json here; for the first release"));
  EXPECT_FALSE(fs::exists(root));
  // An existing folder without a manifest is refused the same way, and left as it was.
  fs::create_directories(root);
  ASSERT_FALSE(mkpatch::Publish(patch(1, p1)));
  EXPECT_EQ(snapshot(root), Files{});

  std::ostringstream out;
  ASSERT_TRUE(mkpatch::RunPublish({"init", root.string()}, out));
  EXPECT_EQ(manifest(), nlohmann::json::parse(R"({"version":1,"patches":[]})"));
  auto again = mkpatch::RunPublish({"init", root.string()}, out);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("already holds manifest.json"));
  auto p = mkpatch::Publish(patch(1, p1));
  ASSERT_TRUE(p) << p.error().Message();

  // -init on the command line does the same for a folder that does not exist yet.
  root = dir / "other";
  auto r = mkpatch::RunPublish(
      {"publish", root.string(), "patch", p1.string(), "-id", "1", "-init"}, out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(manifest()["patches"][0]["file"], "p0001.grf");
}

// Each platform's build lands in its own record; older launchers read only `launcher`, so the
// Windows build stays there, and a Linux build never reaches them.
TEST_F(Publish, LauncherBuildsGoToTheirPlatformsRecord) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  using launcherfile::testing::elfBytes;
  using launcherfile::testing::peBytes;
  struct Step {
    std::string file, bytes, version, platform, record;
  };
  const std::vector<Step> steps = {
      {"ZorvaRO-Launcher.exe", peBytes({}, "win 1.0.1"), "1.0.1", "windows-x64", "/launcher"},
      {"ZorvaRO-Launcher", elfBytes({}, "linux 1.0.1"), "1.0.1", "linux-x64",
       "/launchers/linux-x64"},
      {"zorva.sh", "#!/bin/sh\nexec ./ZorvaRO-Launcher.bin \"$@\"\n", "1.0.2", "linux-x64",
       "/launchers/linux-x64"},
  };
  for (const auto& s : steps) {
    auto r = launcher(s.file, s.bytes, s.version);
    auto got = mkpatch::Publish(r);
    ASSERT_TRUE(got) << s.file << ": " << got.error().Message();
    EXPECT_EQ(got->platform, s.platform) << s.file;
    auto rec = manifest().at(nlohmann::json::json_pointer(s.record));
    EXPECT_EQ(rec["version"], s.version) << s.file;
    EXPECT_EQ(rec["file"], got->file) << s.file;
    EXPECT_EQ(rec["sha256"], mkpatch::HashFile(r.source).value()) << s.file;
  }
  auto m = manifest();
  EXPECT_EQ(m["launcher"]["version"], "1.0.1") << "the Linux builds left the Windows record alone";
  EXPECT_FALSE(m["launchers"].contains("windows-x64"));
  auto checked = mkpatch::CheckFolder(root.string());
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(*checked, 4) << "full client, patch 1 and one launcher per platform";

  // Other bytes under a version already published for that platform: refused, whatever the
  // name, and the advice works when followed.
  const Files before = snapshot(root);
  auto other = launcher("ZorvaRO-Launcher", elfBytes({}, "rebuilt"), "1.0.2");
  other.name = "ZorvaRO-Launcher-1.0.2-b";
  auto refused = mkpatch::Publish(other);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("launcher 1.0.2 for linux-x64 is already published as "
                        "files/zorva-1.0.2.sh with other content"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("give the new build a new version (-version)"));
  EXPECT_EQ(snapshot(root), before);
  other.launcherVersion = "1.0.3";
  auto followed = mkpatch::Publish(other);
  ASSERT_TRUE(followed) << followed.error().Message();
  // The same version on the other platform is another build, not a conflict.
  EXPECT_TRUE(mkpatch::Publish(launcher("ZorvaRO-Launcher.exe", peBytes({}, "win"), "1.0.3")));
}

// Every refusal's advice, followed, goes through.
TEST_F(Publish, AdviceWorksWhenFollowed) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  using R = mkpatch::Release;
  struct Case {
    std::string what;
    R refused;
    std::string advice;
    std::function<void(R&)> follow;
  };
  const std::vector<Case> cases = {
      {"patch 1 again with other content", patch(1, make("p1b", {{"data/one.txt", "changed"}})),
       "publish the change as a new patch", [](R& r) { r.patch.id = 2; }},
      {"a new patch under a name already used",
       [&] {
         auto r = patch(3, make("p3", {{"data/three.txt", "three"}}));
         r.name = "p0001.grf";
         return r;
       }(),
       "give the new one another name (-file)", [](R& r) { r.name = "p0003-fixed.grf"; }},
      {"a full client under a name already used",
       [&] {
         auto r = fullClient(make("c2", {{"ragnarok.exe", "MZ 2"}}));
         r.name = "p0001.grf";
         return r;
       }(),
       "give the new one another name (-file)", [](R& r) { r.name = "client-2.zip"; }},
      {"a launcher build under a version already used",
       [&] {
         EXPECT_TRUE(mkpatch::Publish(
             launcher("ZorvaRO-Launcher.exe", launcherfile::testing::peBytes({}, "a"), "1.1")));
         return launcher("ZorvaRO-Launcher.exe", launcherfile::testing::peBytes({}, "b"), "1.1");
       }(),
       "give the new build a new version (-version)", [](R& r) { r.launcherVersion = "1.2"; }},
  };
  for (auto c : cases) {
    auto got = mkpatch::Publish(c.refused);
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.advice)) << c.what;
    c.follow(c.refused);
    auto again = mkpatch::Publish(c.refused);
    EXPECT_TRUE(again) << c.what << ": " << again.error().Message();
  }
}

TEST_F(Publish, DryRunPrintsWhatWouldChangeAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  fs::path p2 = make("p2", {{"data/two.txt", "two"}});
  const Files before = snapshot(root);
  std::ostringstream out;
  auto got = mkpatch::RunPublish({"publish", root.string(), "patch", p2.string(), "-id", "2",
                                  "-name", "Two", "-client-version", "2027-01", "-dry-run"},
                                 out);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_THAT(out.str(), HasSubstr("dry run, nothing written"));
  EXPECT_THAT(out.str(), HasSubstr("would write " + (root / "files" / "p0002.grf").string()));
  EXPECT_THAT(out.str(), HasSubstr(R"(patch 2 added: {"id":2,"name":"Two",)"));
  EXPECT_THAT(out.str(), HasSubstr(R"(client_version added: "2027-01")"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("patch 1")));

  // A dry run refuses what the publish would refuse, and still writes nothing.
  std::ostringstream refused;
  EXPECT_FALSE(mkpatch::RunPublish(
      {"publish", root.string(), "patch", p2.string(), "-id", "1", "-dry-run"}, refused));
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(Publish, WaitsForAnotherPublishWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  fs::path p2 = make("p2", {{"data/two.txt", "two"}});
  auto held = platform::LockFolder(root.string(), ".publish-lock");
  ASSERT_TRUE(held);
  const Files before = snapshot(root);
  auto r = patch(2, p2);
  r.wait = std::chrono::seconds(1);
  auto busy = mkpatch::Publish(r);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(),
              HasSubstr("another publish is running in this folder (waited 1 s)"));
  EXPECT_EQ(snapshot(root), before);

  // The other publish ends while this one waits.
  r.wait = std::chrono::seconds(120);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *held = platform::FolderLock();
  });
  auto got = mkpatch::Publish(r);
  other.join();
  EXPECT_TRUE(got) << got.error().Message();
}

// A manifest written by other means whose `unpacked` is short of the archive's files fails
// every player's install; check says so.
TEST_F(Publish, CheckReportsAnUnpackedSizeThatDoesNotMatchTheArchive) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  auto m = manifest();
  const int64_t real = m["base"]["unpacked"];
  m["base"]["unpacked"] = real - 44;
  ASSERT_TRUE(platform::WriteFile((root / "manifest.json").string(), m.dump(2)));
  auto checked = mkpatch::CheckFolder(root.string());
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().Message(),
              HasSubstr(fmt::format("files/{}: unpacks to {} bytes, the manifest says {}",
                                    std::string(m["base"]["file"]), real, real - 44)));
}

// What is refused as a likely mistake goes out when it is meant or right: a deletion of what
// an earlier patch brought, a new top-level folder confirmed with -new-top-level, and a Linux
// game for a folder that serves no Windows launcher.
TEST_F(Publish, DeliberateChangesGoOut) {
  using launcherfile::testing::peBytes;
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  auto del = patch(2, make("p2", {{"data/two.txt", "two"}}));
  del.patch.deletes = std::vector<std::string>{"DATA/ONE.TXT"};  // patch 1's, in another case
  auto got = mkpatch::Publish(del);
  ASSERT_TRUE(got) << got.error().Message();

  auto top = patch(3, make("p3", {{"BGM/01.mp3", "music"}}));
  ASSERT_FALSE(mkpatch::Publish(top));
  top.newTopLevel = true;
  got = mkpatch::Publish(top);
  ASSERT_TRUE(got) << got.error().Message();
  // Once published, the folder is known: the next patch into it needs no flag.
  got = mkpatch::Publish(patch(4, make("p4", {{"bgm/02.mp3", "more"}})));
  ASSERT_TRUE(got) << got.error().Message();

  auto linuxGame = patch(5, make("p5", {{"ragnarok.sh", "#!/bin/sh\nexec wine ragnarok.exe\n"}}));
  linuxGame.gameExe = "ragnarok.sh";
  got = mkpatch::Publish(linuxGame);
  ASSERT_TRUE(got) << got.error().Message();
  // ... which a Windows launcher could not start, once the folder serves one.
  ASSERT_TRUE(mkpatch::Publish(launcher("ZorvaRO-Launcher.exe", peBytes({}, "w"), "1.0.0")));
  auto again = patch(6, make("p6", {{"data/six.txt", "6"}}));
  again.gameExe = "ragnarok.sh";
  auto refused = mkpatch::Publish(again);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("-game-exe ragnarok.sh: a Linux program, but this folder serves Windows "
                        "launchers"));
}

// A game executable that a patch brings is one players will have.
TEST_F(Publish, GameExecutableMayComeWithAPatch) {
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  auto r = patch(2, make("p2", {{"ragexe2.exe", "MZ new game"}}));
  r.gameExe = "ragexe2.exe";
  auto got = mkpatch::Publish(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(manifest()["game_exe"], "ragexe2.exe");
}

// A Linux launcher stand-in that carries the build information block as a build does, with
// the given manifest keys.
std::string standIn(const std::string& keys) {
  return launcherfile::testing::elfBytes(
      {}, std::string("code\0", 5) + launcherfile::kBuildInfoTag +
              "\nversion=1.0.1\nserver=https://zorva.example.org/patch/\nsite=\n"
              "request-signing=yes\nmanifest-keys=" +
              keys + "\nend;" + std::string("\0more", 5));
}

// A launcher update out of a signed folder: players who take it must go on checking the
// folder's key. The build is judged by what the file carries, and the refusal names both sides.
TEST_F(Publish, LauncherBuildMustCheckTheSignedFoldersKey) {
  namespace td = minisig::testdata;
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  const auto keyA = minisig::ParseSecretKey(td::kKeyA, "");
  ASSERT_TRUE(keyA);
  auto signedPatch = patch(2, make("p2", {{"data/two.txt", "two"}}));
  signedPatch.signingKey = *keyA;
  auto got = mkpatch::Publish(signedPatch);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string idC = minisig::KeyIdText(minisig::ParsePublicKey(td::kPubC)->id);
  const std::string folderA = " is signed with key ID " + std::string(td::kIdA) + " (public key " +
                              std::string(td::kPubA) + ")";

  struct Case {
    std::string what, bytes;
    std::vector<std::string> want;  // empty: accepted
  } cases[] = {
      {"a build without the block",
       launcherfile::testing::elfBytes({}, "old build"),
       {"does not say which manifest keys it checks", folderA}},
      {"a build without manifest keys",
       standIn(""),
       {"this launcher build checks no manifest key", folderA, "would accept unsigned manifests"}},
      {"a build with another owner's key",
       standIn(std::string(td::kPubC)),
       {"checks manifest keys key ID " + idC + " (public key " + std::string(td::kPubC) + ")",
        folderA, "would refuse every manifest"}},
      {"a build with the folder's key and a spare",
       standIn(std::string(td::kPubC) + "," + std::string(td::kPubA)),
       {}},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = launcher("ZorvaRO-Launcher", c.bytes, fmt::format("1.0.{}", version++));
    r.signingKey = *keyA;
    const Files before = snapshot(root);
    auto res = mkpatch::Publish(r);
    if (c.want.empty()) {
      EXPECT_TRUE(res) << res.error().Message();
      continue;
    }
    ASSERT_FALSE(res);
    for (const auto& w : c.want) EXPECT_THAT(res.error().Message(), HasSubstr(w));
    EXPECT_EQ(snapshot(root), before);
  }

  // Signing later with the minisign tool: the folder's key is the one its signature names.
  auto later = launcher("ZorvaRO-Launcher", standIn(""), "1.1.0");
  later.signLater = true;
  auto refused = mkpatch::Publish(later);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("checks no manifest key, and " + root.string() + " is signed with key ID " +
                        std::string(td::kIdA) + ":"));
  later = launcher("ZorvaRO-Launcher", standIn(std::string(td::kPubA)), "1.1.1");
  later.signLater = true;
  got = mkpatch::Publish(later);
  ASSERT_TRUE(got) << got.error().Message();
  // The old signature no longer matches: it is gone, and the manifest waits for the tool.
  EXPECT_FALSE(fs::exists(root / "manifest.json.minisig"));
  EXPECT_TRUE(dotNames(root).size() <= 1) << "only the lock file may stay";
}

#ifdef ZORVA_LAUNCHER
// The real build as this tree makes it (without manifest keys): its -build-info says so, mkpatch
// reads the same from the file, and a signed folder refuses it.
TEST_F(Publish, RealBuildReportsWhatMkpatchReads) {
  namespace td = minisig::testdata;
  auto run = testutil::RunProgram({ZORVA_LAUNCHER, "-build-info"}, {}, dir.string());
  ASSERT_EQ(run.code, 0) << run.out;
  auto info = launcherfile::ReadBuildInfo(ZORVA_LAUNCHER);
  ASSERT_TRUE(info && *info) << "no build information in " << ZORVA_LAUNCHER;
  const bool keyless = (*info)->manifestKeys.empty();
  EXPECT_THAT(run.out, HasSubstr(keyless ? "manifest keys: none, manifests are not checked"
                                         : fmt::format("manifest keys: {} (key ID",
                                                       (*info)->manifestKeys.size())));
  EXPECT_THAT(run.out,
              HasSubstr((*info)->signsRequests ? "request signing: yes" : "request signing: no"));
  EXPECT_EQ(run.out.find(" RW"), std::string::npos) << "a report names no key";

  // The same build made with keys reports them by key ID, never the key itself.
  launcherfile::BuildInfo keyed = **info;
  keyed.manifestKeys = {std::string(td::kPubA), std::string(td::kPubC)};
  const std::string report = launcherfile::Report(keyed, "linux-x64");
  EXPECT_THAT(report, HasSubstr("manifest keys: 2 (key ID " + std::string(td::kIdA) + ", "));
  EXPECT_EQ(report.find(td::kPubA), std::string::npos);

  if (!keyless) GTEST_SKIP() << "this build checks manifest keys; the refusal needs one without";
  ASSERT_NO_FATAL_FAILURE(firstRelease());
  auto signedPatch = patch(2, make("p2", {{"data/two.txt", "two"}}));
  signedPatch.signingKey = *minisig::ParseSecretKey(td::kKeyA, "");
  ASSERT_TRUE(mkpatch::Publish(signedPatch));
  mkpatch::Release r;
  r.kind = mkpatch::ReleaseKind::kLauncher;
  r.root = root.string();
  r.source = ZORVA_LAUNCHER;
  r.launcherVersion = "9.9.9";
  r.signingKey = signedPatch.signingKey;
  auto refused = mkpatch::Publish(r);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("this launcher build checks no manifest key"));
}
#endif

}  // namespace
