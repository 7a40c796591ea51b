// The minisign tool and this package must agree both ways: keys and signatures that the tool
// makes now (not only the fixed ones), and signatures that Sign makes checked by the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minisig/minisig.h"
#include "minisig/minisig_testutil.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace minisig {
namespace {

using testutil::ReadAll;
using testutil::RunTool;
using testutil::WriteAll;

std::vector<std::string> tool(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "minisign"};
  argv.insert(argv.end(), args);
  return argv;
}

TEST(ToolTest, VerifiesWhatTheToolSigns) {
  testutil::TempDir dir("minisig-tool");
  ASSERT_NO_FATAL_FAILURE(
      RunTool(tool({"-G", "-W", "-p", dir / "k.pub", "-s", dir / "k.key"}), dir.path));
  std::string msg = testutil::GameData(100000, 7);
  WriteAll(dir / "manifest.json", msg);
  ASSERT_NO_FATAL_FAILURE(RunTool(
      tool({"-S", "-s", dir / "k.key", "-m", dir / "manifest.json", "-x", dir / "pre.minisig"}),
      dir.path));
  ASSERT_NO_FATAL_FAILURE(RunTool(tool({"-S", "-l", "-s", dir / "k.key", "-m",
                                        dir / "manifest.json", "-x", dir / "legacy.minisig"}),
                                  dir.path));

  auto pub = ParsePublicKey(ReadAll(dir / "k.pub"));
  ASSERT_TRUE(pub) << pub.error().Message();
  std::vector<PublicKey> keys = {*ParsePublicKey(testdata::kPubA), *pub};
  for (const char* sig : {"pre.minisig", "legacy.minisig"}) {
    SCOPED_TRACE(sig);
    auto r = Verify(msg, ReadAll(dir / sig), keys);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(*r, ::testing::HasSubstr("file:manifest.json"));
    std::string changed = msg;
    changed[msg.size() / 2] ^= 0x20;
    EXPECT_FALSE(Verify(changed, ReadAll(dir / sig), keys));
  }

  // The tool's secret key file reads too, and signs what the tool's public key accepts.
  auto key = ParseSecretKey(ReadAll(dir / "k.key"), "");
  ASSERT_TRUE(key) << key.error().Message();
  auto mine = Sign(msg, *key, {.trusted_comment = "release"});
  ASSERT_TRUE(mine);
  EXPECT_TRUE(Verify(msg, *mine, keys));
}

TEST(ToolTest, ToolVerifiesWhatSignMakes) {
  testutil::TempDir dir("minisig-tool");
  std::string msg = testutil::GameData(50000, 3);
  WriteAll(dir / "manifest.json", msg);
  WriteAll(dir / "c.pub",
           "untrusted comment: minisign public key\n" + std::string(testdata::kPubC) + "\n");
  auto key = ParseSecretKey(testdata::kKeyC, testdata::kPasswordC);
  ASSERT_TRUE(key) << key.error().Message();
  for (Form form : {Form::kPrehashed, Form::kLegacy}) {
    auto sig = Sign(msg, *key,
                    {.trusted_comment = "timestamp:1797551155\tfile:manifest.json", .form = form});
    ASSERT_TRUE(sig);
    WriteAll(dir / "manifest.json.minisig", *sig);
    auto exit = testutil::RunProgram(tool({"-V", "-p", dir / "c.pub", "-m", dir / "manifest.json"}),
                                     {}, dir.path);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    EXPECT_THAT(exit.out, ::testing::HasSubstr("file:manifest.json"));
    // And it refuses the same signature over other bytes, so the check above means something.
    WriteAll(dir / "manifest.json", msg + " ");
    exit = testutil::RunProgram(tool({"-V", "-p", dir / "c.pub", "-m", dir / "manifest.json"}), {},
                                dir.path);
    EXPECT_NE(exit.code, 0);
    WriteAll(dir / "manifest.json", msg);
  }
}

}  // namespace
}  // namespace minisig
