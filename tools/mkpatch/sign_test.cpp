// Signed publishes and mirrors from the owner's side: what `mkpatch publish -sign` writes (and
// that the minisign tool and the launcher's verifier accept it), where the key's password may
// come from, the manifest's version and mirror list, and `mkpatch check -mirror`.
#include "sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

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
