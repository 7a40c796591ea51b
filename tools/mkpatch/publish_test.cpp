// mkpatch publish against a published folder: what it writes, what it refuses, and that no
// failure, full disk or kill ever shows players a manifest whose files are not all in place.
#include "publish.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "grf/grf.h"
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

  // A folder with a full client and patch 1, as a server owner has after the first release.
  void firstRelease() {
    auto b = mkpatch::Publish(fullClient(
        make("client", {{"ragnarok.exe", "MZ stand-in"}, {"data.grf", noise(5000, 1)}})));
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
  ASSERT_TRUE(mkpatch::Publish(r2));
  mkpatch::Release l;
  l.kind = mkpatch::ReleaseKind::kLauncher;
  l.root = root.string();
  ASSERT_TRUE(platform::WriteFile((dir / "ZorvaRO-Launcher.exe").string(), "MZ launcher 1.2.3"));
  l.source = (dir / "ZorvaRO-Launcher.exe").string();
  l.launcherVersion = "1.2.3";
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
                                           {"size", 17}}));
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
  EXPECT_EQ(publishUnder(1024, patch(1, dir / "p2")), 1);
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
        "2",           "-created", "2026-12-02T10:00:00Z", "-name", "Two"};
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

}  // namespace
