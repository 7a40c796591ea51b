// Signed publishes and mirrors from the owner's side: what `mkpatch publish -sign` writes (and
// that the minisign tool and the launcher's verifier accept it), where the key's password may
// come from, the manifest's version and mirror list, and `mkpatch check -mirror`.
#include "sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "minisig/minisig.h"
#include "minisig/minisig_testutil.h"
#include "platform/file.h"
#include "publish.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"
#include "testutil/server_testutil.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::ReadAll;
using testutil::WriteAll;
namespace td = minisig::testdata;

class SignedPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(tmp_ / "a.key", td::kKeyA);
    WriteAll(tmp_ / "c.key", td::kKeyC);
    WriteAll(tmp_ / "c.password", std::string(td::kPasswordC) + "\n");
    WriteAll(tmp_ / "p1/data/one.txt", "one");
    WriteAll(tmp_ / "p2/data/two.txt", "two");
    ASSERT_TRUE(Init(root));  // publishing needs a folder made for it
  }
  void TearDown() override { tmp_.KeepIfFailed("mkpatch sign test"); }

  Release patch(int64_t id) {
    Release r;
    r.root = root;
    r.source = tmp_ / ("p" + std::to_string(id));
    r.patch.id = id;
    return r;
  }
  nlohmann::json manifest() { return nlohmann::json::parse(ReadAll(root + "/manifest.json")); }
  // The launcher's check of the published pair.
  base::Result<std::string> verify(std::string_view pubs) {
    auto keys = minisig::ParsePublicKeys(pubs);
    if (!keys) return base::Fail(keys.error());
    return minisig::Verify(ReadAll(root + "/manifest.json"),
                           ReadAll(root + "/manifest.json.minisig"), *keys);
  }
  testutil::Exit mkpatch(std::vector<std::string> args, testutil::Env env = {}) {
    args.insert(args.begin(), ZORVA_MKPATCH);
    return testutil::RunProgram(args, env, dir);
  }

  testutil::TempDir tmp_{"mkpatch-sign"};
  std::string dir = tmp_.path, root = tmp_ / "site";
};

TEST_F(SignedPublish, SignsEveryPublishAndRaisesTheVersion) {
  Release r = patch(1);
  r.signingKey = *minisig::ParseSecretKey(td::kKeyA, "");
  ASSERT_TRUE(Publish(r));
  const int64_t first = manifest()["version"];
  auto tc = verify(td::kPubA);
  ASSERT_TRUE(tc) << tc.error().Message();
  EXPECT_THAT(*tc, HasSubstr("file:manifest.json"));

  Release r2 = patch(2);
  r2.signingKey = r.signingKey;
  ASSERT_TRUE(Publish(r2));
  EXPECT_EQ(manifest()["version"], first + 1);
  EXPECT_TRUE(verify(td::kPubA));
  EXPECT_FALSE(verify(td::kPubC));  // another owner's key
  // No temporary left for nginx to serve or the next publish to trip over.
  for (const auto& f : testutil::Tree(root)) EXPECT_FALSE(f.starts_with(".manifest")) << f;

  // An unsigned publish would leave a signature of the old manifest beside the new one.
  WriteAll(tmp_ / "p3/data/three.txt", "3");
  auto before = testutil::Snapshot(root);
  auto unsigned_ = Publish(patch(3));
  ASSERT_FALSE(unsigned_);
  EXPECT_THAT(unsigned_.error().Message(), HasSubstr("publish with -sign"));
  EXPECT_EQ(testutil::Snapshot(root), before);
}

TEST_F(SignedPublish, ToolAcceptsTheSignatureAndThePasswordNeverTravelsOnTheCommandLine) {
  struct {
    std::string what;
    std::vector<std::string> extra;
    testutil::Env env;
    std::string err;  // empty: it publishes
  } cases[] = {
      {"unencrypted key", {"-sign", dir + "/a.key"}, {}, ""},
      {"password from the environment",
       {"-sign", dir + "/c.key"},
       {{kPasswordEnv, std::string(td::kPasswordC)}},
       ""},
      {"password from a file",
       {"-sign", dir + "/c.key", "-sign-password-file", dir + "/c.password"},
       {{kPasswordEnv, "wrong"}},
       ""},
      {"wrong password", {"-sign", dir + "/c.key"}, {{kPasswordEnv, "wrong"}}, "wrong password"},
      {"no password",
       {"-sign", dir + "/c.key"},
       {{kPasswordEnv, std::nullopt}},
       "no password was given"},
  };
  fs::create_directories(root);
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(dir + "/p" + std::to_string(++id) + "/data/x.txt", c.what);
    auto before = testutil::Snapshot(root);
    std::vector<std::string> args = {
        "publish", root, "patch", dir + "/p" + std::to_string(id), "-id", std::to_string(id)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto exit = mkpatch(args, c.env);
    if (!c.err.empty()) {
      EXPECT_EQ(exit.code, 1) << exit.err;
      EXPECT_THAT(exit.err, HasSubstr(c.err));
      EXPECT_EQ(testutil::Snapshot(root), before);  // the key is read before anything is done
      --id;
      continue;
    }
    ASSERT_EQ(exit.code, 0) << exit.err;
    std::string pub =
        c.extra[1].ends_with("a.key") ? std::string(td::kPubA) : std::string(td::kPubC);
    auto tool = testutil::RunProgram(
        {"/usr/bin/env", "minisign", "-V", "-P", pub, "-m", root + "/manifest.json"}, {}, dir);
    EXPECT_EQ(tool.code, 0) << tool.out << tool.err;
  }
  // A password on the command line is not an option at all.
  auto exit = mkpatch({"publish", root, "patch", dir + "/p1", "-id", "1", "-sign", dir + "/c.key",
                       "-sign-password", "x"});
  EXPECT_EQ(exit.code, 2);
}

TEST(Lifetime, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;  // nullopt with ok: no expiry
    bool ok;
  } cases[] = {
      {"14d", 14 * 86400, true},
      {"36h", 36 * 3600, true},
      {"90m", 5400, true},
      {"none", std::nullopt, true},
      {"0d", 0, false},
      {"-1d", 0, false},
      {"14", 0, false},
      {"d", 0, false},
      {"14w", 0, false},
      {"1.5d", 0, false},
      {"", 0, false},
      {"99999999999d", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseLifetime(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_THAT(r.error().Message(), HasSubstr("-expires: want a whole number"));
      continue;
    }
    EXPECT_EQ(r->has_value(), c.seconds.has_value());
    if (*r) {
      EXPECT_EQ((*r)->count(), *c.seconds);
    }
  }
}

// Seconds from now until the published manifest's "expires".
int64_t lifeLeft(const nlohmann::json& m) {
  auto t = base::ParseRFC3339(m["expires"].get<std::string>());
  EXPECT_TRUE(t);
  return t ? t->sec - base::UnixNow() : 0;
}

// A signed publish writes "expires" (two weeks unless told), which the signature covers; a
// publish again after a kill keeps the version though the expiry moves on.
TEST_F(SignedPublish, SignedPublishWritesAnExpiry) {
  Release r = patch(1);
  r.signingKey = *minisig::ParseSecretKey(td::kKeyA, "");
  ASSERT_TRUE(Publish(r));
  EXPECT_NEAR(lifeLeft(manifest()), 14 * 86400, 120);
  const int64_t version = manifest()["version"];
  ASSERT_TRUE(Publish(r));  // the same release again
  EXPECT_EQ(manifest()["version"], version);
  EXPECT_TRUE(verify(td::kPubA));

  auto exit = mkpatch({"publish", root, "patch", dir + "/p2", "-id", "2", "-sign", dir + "/a.key",
                       "-expires", "36h"});
  ASSERT_EQ(exit.code, 0) << exit.err;
  EXPECT_NEAR(lifeLeft(manifest()), 36 * 3600, 120);
  exit = mkpatch({"publish", root, "patch", dir + "/p2", "-id", "2", "-sign", dir + "/a.key",
                  "-expires", "none"});
  ASSERT_EQ(exit.code, 0) << exit.err;
  EXPECT_FALSE(manifest().contains("expires"));
  // Without a signature an expiry would vouch for nothing.
  exit = mkpatch({"publish", root, "patch", dir + "/p2", "-id", "2", "-expires", "1d"});
  EXPECT_EQ(exit.code, 2) << exit.err;
}

// resign: a later expiry and a higher version under a fresh signature, and no other file
// touched; a manifest that does not verify with the key, or has no signature, is left alone.
TEST_F(SignedPublish, ResignRenewsTheExpiryAndTouchesNothingElse) {
  Release r = patch(1);
  r.signingKey = *minisig::ParseSecretKey(td::kKeyA, "");
  r.lifetime = std::chrono::hours(1);
  ASSERT_TRUE(Publish(r));
  const nlohmann::json before = manifest();
  auto files = testutil::Snapshot(root + "/files");

  auto exit = mkpatch({"resign", root, "-sign", dir + "/a.key", "-expires", "30d"});
  ASSERT_EQ(exit.code, 0) << exit.err;
  EXPECT_THAT(exit.out, HasSubstr("signed again as version " +
                                  std::to_string(before["version"].get<int64_t>() + 1)));
  nlohmann::json after = manifest();
  EXPECT_EQ(after["version"], before["version"].get<int64_t>() + 1);
  EXPECT_NEAR(lifeLeft(after), 30 * 86400, 120);
  after.erase("version");
  after.erase("expires");
  nlohmann::json same = before;
  same.erase("version");
  same.erase("expires");
  EXPECT_EQ(after, same);
  EXPECT_TRUE(verify(td::kPubA));
  EXPECT_EQ(testutil::Snapshot(root + "/files"), files);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(".")) top.insert(name);  // the publish lock stays, as after a publish
  }
  EXPECT_EQ(top, (std::set<std::string>{"files", "manifest.json", "manifest.json.minisig"}));

  // Someone else's bytes, another key, no signature: refused, and nothing changes.
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a changed manifest",
       [&] {
         std::string t = ReadAll(root + "/manifest.json");
         WriteAll(root + "/manifest.json", t.substr(0, t.size() - 2) + " }\n");
       },
       {"-sign", dir + "/a.key"},
       "does not verify with this key"},
      {"another owner's key",
       [] {},
       {"-sign", dir + "/c.key", "-sign-password-file", dir + "/c.password"},
       "does not verify with this key"},
      {"no signature",
       [&] { fs::remove(root + "/manifest.json.minisig"); },
       {"-sign", dir + "/a.key"},
       "publish with -sign first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    auto snap = testutil::Snapshot(root);
    std::vector<std::string> args = {"resign", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    exit = mkpatch(args);
    EXPECT_EQ(exit.code, 1) << exit.err;
    EXPECT_THAT(exit.err, HasSubstr(c.err));
    EXPECT_EQ(testutil::Snapshot(root), snap);
  }
}

TEST_F(SignedPublish, MirrorListIsKeptUntilChanged) {
  Release r = patch(1);
  r.mirrors = *ParseMirrors("https://m1.example/zorva, https://m2.example/patch/");
  ASSERT_TRUE(Publish(r));
  EXPECT_EQ(manifest()["mirrors"],
            nlohmann::json({"https://m1.example/zorva/", "https://m2.example/patch/"}));
  ASSERT_TRUE(Publish(patch(2)));
  EXPECT_EQ(manifest()["mirrors"].size(), 2u);
  Release cleared = patch(3);
  WriteAll(dir + "/p3/data/three.txt", "3");
  cleared.mirrors = std::vector<std::string>{};
  ASSERT_TRUE(Publish(cleared));
  EXPECT_FALSE(manifest().contains("mirrors"));

  for (const char* bad : {"ftp://m.example/", "m.example/files", "https://", "https://m/?x=1"}) {
    EXPECT_FALSE(ParseMirrors(bad)) << bad;
  }
}

TEST_F(SignedPublish, CheckMirrorNamesWhatIsMissingOrWrong) {
  ASSERT_TRUE(Publish(patch(1)));
  ASSERT_TRUE(Publish(patch(2)));
  testutil::FileServer good, bad;
  for (const auto& f : testutil::Tree(root + "/files")) {
    good.Put("zorva/files/" + f, ReadAll(root + "/files/" + f));
  }
  std::string changed = ReadAll(root + "/files/p0001.grf");
  changed[changed.size() / 2] ^= 1;
  bad.Put("zorva/files/p0001.grf", changed);  // p0002.grf missing

  std::ostringstream out;
  auto ok = CheckMirror(root, good.URL() + "zorva", out);
  ASSERT_TRUE(ok) << ok.error().Message() << out.str();
  EXPECT_EQ(*ok, 2);

  std::ostringstream report;
  auto wrong = CheckMirror(root, bad.URL() + "zorva/", report);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("2 of 2 file(s) missing or wrong"));
  EXPECT_THAT(report.str(), HasSubstr("files/p0001.grf: SHA-256 "));
  EXPECT_THAT(report.str(), HasSubstr("files/p0002.grf: HTTP 404 Not Found"));
}

}  // namespace
}  // namespace mkpatch
