// The manifest's ranged-download setting from the owner's side: `mkpatch publish` writes it,
// later publishes keep it, and values the launcher would not follow are refused.
#include "parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "publish.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace mkpatch {
namespace {

using ::testing::HasSubstr;
using testutil::ReadAll;
using testutil::WriteAll;
using Json = nlohmann::json;

// Runs the built mkpatch program against one published folder per test, with four ready patch
// sources, p1 to p4. Each publish takes the source that matches its id.
class ParallelPublish : public ::testing::Test {
 protected:
  // Init writes an empty manifest, so the publishes need no -init.
  void SetUp() override {
    for (int i = 1; i <= 4; i++) WriteAll(dir + "/p" + std::to_string(i) + "/data/a.txt", "a");
    ASSERT_TRUE(Init(root));
  }
  void TearDown() override { tmp_.KeepIfFailed("mkpatch parallel test"); }

  // Starts a separate process, so tests see the exit code and error text a user would get. Extra
  // options go after the complete command.
  testutil::Exit publish(int id, std::vector<std::string> extra) {
    std::vector<std::string> args = {
        ZORVA_MKPATCH, "publish",         root, "patch", dir + "/p" + std::to_string(id),
        "-id",         std::to_string(id)};
    args.insert(args.end(), extra.begin(), extra.end());
    return testutil::RunProgram(args, {}, dir);
  }
  Json manifest() { return Json::parse(ReadAll(root + "/manifest.json")); }

  // Declared first because dir copies its path and root is built from dir.
  testutil::TempDir tmp_{"mkpatch-parallel"};
  std::string dir = tmp_.path;
  std::string root = dir + "/site";
};

// Four publishes share one manifest, so each step starts from the setting the previous one left;
// their order matters.
TEST_F(ParallelPublish, WrittenKeptChangedAndRemoved) {
  auto r = publish(1, {"-parallel", "on"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The defaults are written out in bytes: 8 MiB is 8388608 and 32 MiB is 33554432.
  EXPECT_EQ(manifest()["parallel"],
            Json({{"connections", 4}, {"range_size", 8388608}, {"min_size", 33554432}}));

  // A value replaces its field only; a publish without the options keeps the setting.
  r = publish(2, {"-connections", "3", "-range-size", "1m"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json changed = {{"connections", 3}, {"range_size", 1048576}, {"min_size", 33554432}};
  EXPECT_EQ(manifest()["parallel"], changed);
  r = publish(3, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(manifest()["parallel"], changed);
  EXPECT_EQ(manifest()["patches"].size(), 3u);

  r = publish(4, {"-parallel", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole object goes, rather than staying behind with a disabled mark.
  EXPECT_FALSE(manifest().contains("parallel"));
}

TEST_F(ParallelPublish, ValuesTheLauncherWouldNotFollowAreRefused) {
  // Starts from a valid setting, again at its lower bound, so there is something a refused publish
  // could alter.
  ASSERT_EQ(publish(1, {"-min-size", "1m"}).code, 0);
  const std::string before = ReadAll(root + "/manifest.json");
  EXPECT_EQ(Json::parse(before)["parallel"]["min_size"], 1048576);
  // Several rows sit just outside a bound: 1023k is 1047552, below 1048576, and 65m is one step
  // above 64m. 2k fails because only the sizes take a suffix.
  struct Case {
    std::vector<std::string> flags;
    const char* message;
  } cases[] = {
      {{"-connections", "9"}, "-connections: want 1 to 8 (the launcher opens no more per file)"},
      {{"-connections", "0"}, "-connections: want 1 to 8"},
      {{"-connections", "2k"}, "-connections: not a whole number"},
      {{"-range-size", "1023k"}, "-range-size: want 1m to 64m (1048576 to 67108864 bytes)"},
      {{"-range-size", "65m"}, "-range-size: want 1m to 64m"},
      {{"-min-size", "1048575"}, "-min-size: want 1m (1048576 bytes) or more, got 1048575"},
      {{"-min-size", "big"}, "-min-size: not a size"},
      {{"-parallel", "yes"}, "-parallel: want on or off"},
      {{"-parallel", "off", "-connections", "2"}, "-parallel off removes the setting"},
  };
  for (const auto& c : cases) {
    auto r = publish(2, c.flags);
    // Exit code 2 marks a usage error. EXPECT keeps the loop going, so one run reports every row
    // that differs.
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.flags);
    EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.flags);
  }
  // Compared as text: a publish that went through would at least have added patch 2.
  EXPECT_EQ(ReadAll(root + "/manifest.json"), before) << "nothing was published";
}

}  // namespace
}  // namespace mkpatch
