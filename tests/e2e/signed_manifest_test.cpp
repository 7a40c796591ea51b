// Whole-program tests of a launcher built with manifest keys (keys C and A of
// minisig_testutil.h; see CMakeLists.txt): what the minisign tool and `mkpatch publish -sign`
// sign is accepted, every refusal names manifest.json and leaves the client folder as it was, a
// signed manifest older than one the folder or the user accepted is refused, an expired one is
// refused by the later of the two clocks, a publish under way never makes a run fail, and a
// launcher that has just updated itself does not do so again.
#include "e2e_testutil.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/crypto.h"
#include "minisig/minisig_testutil.h"

namespace {

using namespace e2e;
namespace td = minisig::testdata;

class SignedManifest : public Launcher {
 protected:
  void SetUp() override {
    Launcher::SetUp();
    if (testutil::RunProgram({"/usr/bin/env", "minisign", "-v"}, {}, root_.string()).code != 0)
      GTEST_SKIP() << "the minisign tool is not installed";
    WriteAll(root_ / "a.key", std::string(td::kKeyA));
  }

  // The devserver with the signed launcher's request key: the launcher learns its clock.
  testing::AssertionResult serve(std::vector<std::string> extra = {}) {
    fs::path keyFile = root_ / "signed-launcher.key";
    WriteAll(keyFile, std::string(ZORVA_E2E_SIGNED_KEY));
    extra.insert(extra.end(), {"-key-file", keyFile.string()});
    return srv_.Start(root_, site_, extra);
  }

  // The signing launcher as a player starts it, with the environment of the fixture's runs.
  testutil::Program program(std::vector<std::string> flags, const fs::path& out,
                            const std::string& exe = ZORVA_E2E_SIGNED_LAUNCHER,
                            const fs::path& client = {}) {
    std::vector<std::string> argv = {exe, "-dir", (client.empty() ? client_ : client).string(),
                                     "-server", patchURL()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string path = (root_ / "bin").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return {argv,
            {{"HOME", home_.string()},
             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
             {"PATH", path}},
            out.string(),
            out.string()};
  }

  Exit run(std::vector<std::string> flags, const std::string& exe = ZORVA_E2E_SIGNED_LAUNCHER,
           const fs::path& client = {}) {
    testutil::Program p = program(std::move(flags), {}, exe, client);
    return RunProgram(p.argv, p.env, root_.string());
  }

  // Gives the published manifest an "expires" (and whatever else edit does), then signs it
  // with the plain minisign tool, as an owner without mkpatch would.
  void signWithTool(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json m = manifest();
    edit(m);
    WriteAll(site_ / "manifest.json", m.dump(2) + "\n");
    minisign({"-S", "-s", (root_ / "a.key").string(), "-m", (site_ / "manifest.json").string()});
  }

  void minisign(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "minisign"});
    testutil::RunTool(args, root_.string());
  }

  // Publishes patch id (made under src/) with mkpatch, signed with key A.
  void publishSigned(int id) {
    fs::path dir = src_ / "more" / std::to_string(id);
    WriteAll(dir / "data" / fmt::format("extra{}.txt", id), fmt::format("patch {}\n", id));
    mkpatch({"publish", site_.string(), "patch", dir.string(), "-id", std::to_string(id), "-name",
             fmt::format("Extra {}", id), "-sign", (root_ / "a.key").string()});
  }

  std::string signature() const { return ReadAll(site_ / "manifest.json.minisig"); }
  int64_t version() const { return manifest()["version"].get<int64_t>(); }
};

// Both forms of the tool's signature, and mkpatch's: the launcher installs, and keeps the
// manifest's version for the folder.
TEST_F(SignedManifest, AcceptsWhatTheOwnerSigns) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  struct Case {
    const char* name;
    std::function<void()> sign;
    const char* last;  // the run's last line
  } cases[] = {
      {"minisign -S",
       [&] {
         minisign(
             {"-S", "-s", (root_ / "a.key").string(), "-m", (site_ / "manifest.json").string()});
       },
       "All 3 step(s) installed."},
      {"minisign -S -l (legacy)",
       [&] {
         minisign({"-S", "-l", "-s", (root_ / "a.key").string(), "-m",
                   (site_ / "manifest.json").string()});
       },
       "Client is up to date."},
      {"mkpatch publish -sign", [&] { publishSigned(4); }, "All 1 step(s) installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.sign());
    Exit r = run({"-console", "-nolaunch"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).back(), c.last) << r.out;
    EXPECT_EQ(state()["manifest_version"], version());
  }
  EXPECT_EQ(archive("local.grf")["data\\extra4.txt"], "patch 4\n");
  EXPECT_EQ(count(srv_.Log(), "GET /patch/manifest.json.minisig 200"), 3u) << srv_.Log();
}

// Each refusal names the manifest, in a run and in a check, and changes nothing in the folder;
// the good pair is then accepted again at the same version.
TEST_F(SignedManifest, RefusalsLeaveTheFolderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  minisign({"-S", "-s", (root_ / "a.key").string(), "-m", (site_ / "manifest.json").string()});
  const std::string olderManifest = ReadAll(site_ / "manifest.json");
  const std::string olderSig = signature();
  ASSERT_NO_FATAL_FAILURE(publishSigned(4));
  const std::string goodManifest = ReadAll(site_ / "manifest.json");
  const std::string goodSig = signature();
  ASSERT_TRUE(serve());
  Exit r = run({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(state()["manifest_version"], version());

  minisign(
      {"-G", "-W", "-p", (root_ / "other.pub").string(), "-s", (root_ / "other.key").string()});
  const std::string refused = "manifest.json is not signed by the server's owner: ";
  struct Case {
    const char* name;
    std::string manifest, sig;  // sig empty: no signature file
    std::string error;          // the start of the message after "ERROR: "
  } cases[] = {
      {"another key", goodManifest, "", refused + "signed with key "},
      {"one changed byte", goodManifest, goodSig, refused + "signature does not match the file"},
      {"an older manifest's signature", goodManifest, olderSig,
       refused + "signature does not match the file"},
      {"no signature", goodManifest, "", refused + "manifest.json.minisig: HTTP 404 Not Found"},
      {"a truncated signature", goodManifest, goodSig.substr(0, goodSig.size() / 2),
       refused + "malformed signature"},
      {"an older signed manifest", olderManifest, olderSig,
       fmt::format("manifest.json is version {}, older than version {} that this folder already "
                   "has",
                   nlohmann::json::parse(olderManifest).value("version", int64_t{0}), version())},
  };
  {
    // Made here, where the file is in place for the tool.
    auto& other = cases[0];
    WriteAll(site_ / "manifest.json", goodManifest);
    minisign({"-S", "-s", (root_ / "other.key").string(), "-m", (site_ / "manifest.json").string(),
              "-x", (root_ / "other.minisig").string()});
    other.sig = ReadAll(root_ / "other.minisig");
    size_t at = cases[1].manifest.find("\"e2e sample\"");
    ASSERT_NE(at, std::string::npos) << cases[1].manifest;
    cases[1].manifest[at + 1] = 'E';
  }
  const auto before = testutil::Snapshot(client_.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(site_ / "manifest.json", c.manifest);
    fs::remove(site_ / "manifest.json.minisig");
    if (!c.sig.empty()) WriteAll(site_ / "manifest.json.minisig", c.sig);
    for (const char* mode : {"-console", "-check"}) {
      Exit refusal = run({mode, "-nolaunch"});
      EXPECT_EQ(refusal.code, 1) << refusal.out << refusal.err;
      EXPECT_THAT(refusal.out, HasSubstr("\nERROR: " + c.error)) << mode << "\n" << refusal.out;
      EXPECT_EQ(testutil::Snapshot(client_.string()), before) << mode;
    }
  }

  WriteAll(site_ / "manifest.json", goodManifest);
  WriteAll(site_ / "manifest.json.minisig", goodSig);
  r = run({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "Client is up to date.") << r.out;
  EXPECT_EQ(testutil::Snapshot(client_.string()), before);
}

// The owner's release with the minisign tool, as the guide writes it: publish into a copy of
// the patch folder with -sign-later, sign with the tool, copy files then the pair to the
// server. Twice, since the second publish goes into a folder that is already signed.
TEST_F(SignedManifest, MinisignToolFlowAsTheGuideWritesIt) {
  if (testutil::RunProgram({"/usr/bin/env", "rsync", "--version"}, {}, root_.string()).code != 0)
    GTEST_SKIP() << "rsync is not installed";
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const fs::path copy = root_ / "zorva-patch", key = root_ / "a.key";
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/env");
    testutil::RunTool(args, root_.string());
  };
  ASSERT_NO_FATAL_FAILURE(tool({"rsync", "-a", site_.string() + "/", copy.string() + "/"}));
  for (int id : {4, 5}) {
    SCOPED_TRACE(id);
    fs::path dir = src_ / "more" / std::to_string(id);
    WriteAll(dir / "data" / fmt::format("extra{}.txt", id), fmt::format("patch {}\n", id));
    Exit published = RunProgram({ZORVA_E2E_MKPATCH, "publish", copy.string(), "patch", dir.string(),
                                 "-id", std::to_string(id), "-sign-later"},
                                {}, root_.string());
    ASSERT_EQ(published.code, 0) << published.out << published.err;
    EXPECT_THAT(published.out, HasSubstr("manifest.json: not signed yet"));
    ASSERT_NO_FATAL_FAILURE(
        tool({"minisign", "-S", "-s", key.string(), "-m", (copy / "manifest.json").string()}));
    ASSERT_NO_FATAL_FAILURE(
        tool({"rsync", "-a", (copy / "files").string() + "/", (site_ / "files").string() + "/"}));
    ASSERT_NO_FATAL_FAILURE(
        tool({"rsync", "-a", "--checksum", "--delay-updates", (copy / "manifest.json").string(),
              (copy / "manifest.json.minisig").string(), site_.string() + "/"}));
    Exit r = run({"-console", "-nolaunch"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).back(),
              id == 4 ? "All 4 step(s) installed." : "All 1 step(s) installed.")
        << r.out;
  }
  EXPECT_EQ(archive("local.grf")["data\\extra5.txt"], "patch 5\n");

  // Without either way of signing, the signed folder refuses the publish and says both ways.
  fs::path dir = src_ / "more" / "6";
  WriteAll(dir / "data" / "extra6.txt", "patch 6\n");
  Exit refused =
      RunProgram({ZORVA_E2E_MKPATCH, "publish", copy.string(), "patch", dir.string(), "-id", "6"},
                 {}, root_.string());
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, HasSubstr("publish with -sign SECRET_KEY_FILE, or with -sign-later"));
}

// A launcher update out of a signed folder: mkpatch reads from each build what it checks,
// refuses the build made without keys (naming the folder's key and what the build lacks) and
// takes the one made with them; each build's -build-info shows the difference.
TEST_F(SignedManifest, KeylessLauncherBuildIsRefused) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_NO_FATAL_FAILURE(publishSigned(4));
  const fs::path keyless = root_ / "keyless" / "ZorvaRO-Launcher";
  const fs::path keyed = root_ / "keyed" / "ZorvaRO-Launcher";
  fs::create_directories(keyless.parent_path());
  fs::create_directories(keyed.parent_path());
  fs::copy_file(ZORVA_E2E_LAUNCHER, keyless);
  fs::copy_file(ZORVA_E2E_SIGNED_LAUNCHER, keyed);

  Exit plain = RunProgram({keyless.string(), "-build-info"}, {}, root_.string());
  Exit checking = RunProgram({keyed.string(), "-build-info"}, {}, root_.string());
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(checking.code, 0) << checking.err;
  EXPECT_THAT(checking.out, HasSubstr("manifest keys: 2 (key ID 0FD3287134111E78, "));
  EXPECT_THAT(checking.out, HasSubstr(std::string(td::kIdA) + "); manifests must be signed"));
  for (const auto& pub : {td::kPubA, td::kPubC}) {
    EXPECT_EQ(checking.out.find(pub), std::string::npos) << "a report names no key";
  }
  if (plain.out.find("manifest keys: none") == std::string::npos)
    GTEST_SKIP() << "this tree's launcher is built with manifest keys:\n" << plain.out;

  const std::string key = (root_ / "a.key").string();
  const auto before = testutil::Snapshot(site_.string());
  Exit refused = RunProgram({ZORVA_E2E_MKPATCH, "publish", site_.string(), "launcher",
                             keyless.string(), "-version", "1.0.1", "-sign", key},
                            {}, root_.string());
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, HasSubstr("this launcher build checks no manifest key"));
  EXPECT_THAT(refused.err, HasSubstr("is signed with key ID " + std::string(td::kIdA) +
                                     " (public key " + std::string(td::kPubA) + ")"));
  EXPECT_EQ(testutil::Snapshot(site_.string()), before);

  Exit accepted = RunProgram({ZORVA_E2E_MKPATCH, "publish", site_.string(), "launcher",
                              keyed.string(), "-version", "1.0.1", "-sign", key},
                             {}, root_.string());
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_THAT(accepted.out,
              HasSubstr("manifest.json.minisig: signed with key ID " + std::string(td::kIdA)));
  EXPECT_EQ(manifest()["launchers"]["linux-x64"]["version"], "1.0.1");
}

// Twenty runs while mkpatch publishes two signed patches: a run that reads the new signature
// beside the old manifest reads the pair again and finds it whole; none fails.
TEST_F(SignedManifest, PublishRacingTwentyRuns) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_NO_FATAL_FAILURE(publishSigned(4));
  ASSERT_TRUE(serve());
  std::thread publisher([&] {
    publishSigned(5);
    publishSigned(6);
  });
  std::vector<pid_t> runs;
  for (int i = 0; i < 20; i++) {
    runs.push_back(
        testutil::StartProgram(program({"-check"}, root_ / fmt::format("run{}.out", i))));
    std::this_thread::sleep_for(10ms);
  }
  publisher.join();
  for (size_t i = 0; i < runs.size(); i++) {
    testutil::Exit e = testutil::WaitProgram(runs[i], 60s);
    EXPECT_EQ(e.code, 0) << "run " << i << ":\n" << ReadAll(root_ / fmt::format("run{}.out", i));
  }
  // Whether a run met the two files half replaced depends on timing; said, not asserted.
  std::cerr << "e2e: " << count(srv_.Log(), "GET /patch/manifest.json.minisig") - runs.size()
            << " of " << runs.size() << " runs read the pair again\n";
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(base::Time{
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0, 0, true});
}

// The expiry, signed with the plain tool, judged by the later of the player's clock and the
// patch server's (whose skew stands in for a player's clock that runs wrong: only the
// difference between the two is seen). Each refusal names what happened and leaves the folder
// as it was.
TEST_F(SignedManifest, ExpiryFollowsTheLaterClock) {
  using namespace std::chrono;
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const auto now = system_clock::now();
  const int64_t year = 365 * 86400;
  struct Case {
    const char* name;
    system_clock::time_point expires;
    int64_t skew;     // the patch server's clock against the player's
    std::string err;  // a part of the message; empty: the run installs
  } cases[] = {
      {"expired an hour ago", now - hours(1), 0, "manifest.json expired on "},
      {"the player's clock a year behind, the server's right", now + days(30), year,
       "by the patch server's clock: the patch server is still serving an old release"},
      {"the player's clock a year ahead, the server's right", now - days(30), -year,
       "manifest.json is valid until "},
      {"a host whose clock lies backwards", now - hours(1), -year, "manifest.json is valid until "},
      {"fresh, with the plain tool's signature", now + days(14), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        signWithTool([&](nlohmann::json& m) { m["expires"] = rfc3339(c.expires); }));
    srv_.Stop();
    ASSERT_TRUE(serve({"-skew", std::to_string(c.skew)}));
    Exit r = run({"-console", "-nolaunch"});
    if (c.err.empty()) {
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nERROR: manifest.json ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.err)) << r.out;
    // Nothing was installed, and no version kept.
    EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.state.json"));
    EXPECT_FALSE(fs::exists(client_ / "ragnarok.exe"));
  }
  // The clock-ahead message names both dates, so the player sees which one is wrong.
  ASSERT_NO_FATAL_FAILURE(
      signWithTool([&](nlohmann::json& m) { m["expires"] = rfc3339(now - days(30)); }));
  srv_.Stop();
  ASSERT_TRUE(serve({"-skew", std::to_string(-year)}));
  Exit ahead = run({"-check"});
  const std::string thisYear = rfc3339(now).substr(0, 4);
  const std::string lastYear = std::to_string(std::stoi(thisYear) - 1);
  EXPECT_THAT(ahead.out, HasSubstr("this computer's clock says " + thisYear)) << ahead.out;
  EXPECT_THAT(ahead.out, HasSubstr("the patch server's says " + lastYear)) << ahead.out;
  EXPECT_THAT(ahead.out, HasSubstr("if this computer's date and time are wrong, set them right"))
      << ahead.out;
}

// mkpatch's expiry: publish -sign writes one, resign moves it on (and raises the version), and
// the launcher takes the result; an expired publish is refused until resign runs.
TEST_F(SignedManifest, ResignExtendsTheLife) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  fs::path dir = src_ / "more" / "4";
  WriteAll(dir / "data" / "extra4.txt", "patch 4\n");
  mkpatch({"publish", site_.string(), "patch", dir.string(), "-id", "4", "-sign",
           (root_ / "a.key").string(), "-expires", "1m"});
  ASSERT_TRUE(manifest().contains("expires"));
  // A minute's life, seen a year later: the patch server's clock runs a year ahead.
  ASSERT_TRUE(serve({"-skew", std::to_string(365 * 86400)}));
  Exit r = run({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nERROR: manifest.json expired on ")) << r.out;

  const int64_t before = version();
  mkpatch({"resign", site_.string(), "-sign", (root_ / "a.key").string(), "-expires", "400d"});
  EXPECT_EQ(version(), before + 1);
  r = run({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "All 4 step(s) installed.") << r.out;
  EXPECT_EQ(state()["manifest_version"], before + 1);
}

// The build setting, both ways: the launcher built to require an expiry refuses a signed
// manifest without one, which the default build accepts; both take one that carries it.
TEST_F(SignedManifest, RequiringAnExpiryIsABuildSetting) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_NO_FATAL_FAILURE(signWithTool([](nlohmann::json&) {}));
  ASSERT_FALSE(manifest().contains("expires"));
  ASSERT_TRUE(serve());
  Exit strict = run({"-check"}, ZORVA_E2E_STRICT_LAUNCHER);
  EXPECT_EQ(strict.code, 1) << strict.out << strict.err;
  EXPECT_THAT(strict.out,
              HasSubstr("\nERROR: manifest.json carries no expiry date (\"expires\"), which this "
                        "launcher requires of a signed manifest; the server's owner must publish "
                        "again"))
      << strict.out;
  Exit lenient = run({"-check"});
  EXPECT_EQ(lenient.code, 0) << lenient.out << lenient.err;

  ASSERT_NO_FATAL_FAILURE(signWithTool([](nlohmann::json& m) {
    m["expires"] = rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24));
  }));
  for (const char* exe : {ZORVA_E2E_STRICT_LAUNCHER, ZORVA_E2E_SIGNED_LAUNCHER}) {
    Exit r = run({"-check"}, exe);
    EXPECT_EQ(r.code, 0) << exe << "\n" << r.out << r.err;
  }
}

// Two client folders of one player and one patch server: once the first has accepted version
// 5, a fresh second folder refuses version 3 (its own state file knows nothing of 5).
TEST_F(SignedManifest, SecondFolderOfTheSamePlayerRefusesAnOlderManifest) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_NO_FATAL_FAILURE(signWithTool([](nlohmann::json& m) { m["version"] = 3; }));
  const std::string v3 = ReadAll(site_ / "manifest.json"), v3sig = signature();
  ASSERT_NO_FATAL_FAILURE(signWithTool([](nlohmann::json& m) { m["version"] = 5; }));
  ASSERT_TRUE(serve());
  Exit first = run({"-console", "-nolaunch"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;

  WriteAll(site_ / "manifest.json", v3);
  WriteAll(site_ / "manifest.json.minisig", v3sig);
  const fs::path second = root_ / "second client";
  fs::create_directories(second);
  Exit r = run({"-console", "-nolaunch"}, ZORVA_E2E_SIGNED_LAUNCHER, second);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nERROR: manifest.json is version 3, older than version 5 that "
                               "this computer's launcher already accepted from this patch "
                               "server"))
      << r.out;
  EXPECT_FALSE(fs::exists(second / "ZorvaRO-Launcher.state.json"));
  EXPECT_FALSE(fs::exists(second / "data.grf"));
}

// A file the owner signed for another purpose, served as the manifest: the signature is good,
// but its trusted comment names notes.json.
TEST_F(SignedManifest, AnotherSignedFileIsNotAManifest) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  WriteAll(root_ / "notes.json", ReadAll(site_ / "manifest.json"));
  minisign({"-S", "-s", (root_ / "a.key").string(), "-m", (root_ / "notes.json").string()});
  WriteAll(site_ / "manifest.json.minisig", ReadAll(root_ / "notes.json.minisig"));
  ASSERT_TRUE(serve());
  Exit r = run({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nERROR: manifest.json is not signed by the server's owner: the "
                               "signature is for \"notes.json\", not manifest.json"))
      << r.out;
}

// A host offering two different builds in turn, each labelled 9.9.9 though each is really this
// launcher's 1.0.0: one update, one restart, then the restarted build says why it does not
// update again and installs the client.
TEST_F(SignedManifest, TwoAlternatingBuildsUpdateOnce) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const fs::path bin = root_ / "player";
  fs::create_directories(bin);
  const fs::path exe = bin / "ZorvaRO-Launcher";
  fs::copy_file(ZORVA_E2E_SIGNED_LAUNCHER, exe);
  fs::permissions(exe, fs::perms(0755));
  // Two builds that differ in their last bytes only; both run as the same program.
  const std::string body = ReadAll(ZORVA_E2E_SIGNED_LAUNCHER);
  WriteAll(root_ / "build-a", body + "build a");
  WriteAll(root_ / "build-b", body + "build b");
  mkpatch({"publish", site_.string(), "launcher", (root_ / "build-a").string(), "-version", "9.9.9",
           "-file", "launcher-a", "-sign", (root_ / "a.key").string()});
  // The first launcher is held on its download until the host has switched to build b.
  const fs::path release = root_ / "release";
  ASSERT_TRUE(serve({"-hold", "files/launcher-a=" + release.string()}));
  const fs::path out = root_ / "run.out";
  pid_t first = testutil::StartProgram(program({"-console", "-nolaunch"}, out, exe.string()));
  ASSERT_GT(first, 0);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       count(srv_.Log(), "hold files/launcher-a") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count(srv_.Log(), "hold files/launcher-a"), 1u) << srv_.Log();
  // mkpatch refuses a version number once used for other bytes; a hostile host does not ask.
  fs::copy_file(root_ / "build-b", site_ / "files" / "launcher-b");
  const std::string b = ReadAll(root_ / "build-b");
  ASSERT_NO_FATAL_FAILURE(signWithTool([&](nlohmann::json& m) {
    m["launchers"]["linux-x64"] = {{"file", "files/launcher-b"},
                                   {"version", "9.9.9"},
                                   {"sha256", base::Hex(platform::Sha256Sum(b))},
                                   {"size", b.size()}};
  }));
  WriteAll(release, "");
  testutil::Exit e = testutil::WaitProgram(first, 60s);
  ASSERT_EQ(e.code, 0) << ReadAll(out);

  // The restarted build writes to the same output; its last line ends the chain.
  Lines lines;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    lines = SplitLines(ReadAll(out));
    if (!lines.empty() &&
        (lines.back() == "All 3 step(s) installed." || lines.back() == "Press Enter to close."))
      break;
  }
  const std::string text = ReadAll(out);
  ASSERT_FALSE(lines.empty()) << text;
  EXPECT_EQ(lines.back(), "All 3 step(s) installed.") << text;
  EXPECT_EQ(count(text, "the launcher updated itself and is starting again."), 1u) << text;
  EXPECT_THAT(text, HasSubstr("the launcher has just updated itself; the patch server offers "
                              "version 9.9.9 again, but the launcher replaces itself only once "
                              "per start: carrying on with version 1.0.0"))
      << text;
  EXPECT_EQ(ReadAll(exe), body + "build a");
  EXPECT_EQ(count(srv_.Log(), "GET /patch/files/launcher-"), 1u) << srv_.Log();
  EXPECT_EQ(count(srv_.Log(), "GET /patch/files/launcher-b"), 0u) << srv_.Log();
}

}  // namespace
