#include "patcher/state.h"

#include <gtest/gtest.h>

#include "patcher/patcher.h"
#include "patcher/run_testutil.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

TEST(StateFile, EncodesCompactWithEmptyKeysLeftOut) {
  struct Case {
    State s;
    std::string text;
  } cases[] = {
      {{}, R"({"applied":0})"},
      {{45, "full.zip", ""}, R"({"applied":45,"base":"full.zip"})"},
      {{3, "", ""}, R"({"applied":3})"},
      {{0, "", "full.zip"}, R"({"applied":0,"unpacking":"full.zip"})"},
      {{7, "a \"b\".zip", "c.zip"}, R"({"applied":7,"base":"a \"b\".zip","unpacking":"c.zip"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeState(c.s), c.text);
    EXPECT_EQ(DecodeState(c.text), c.s) << c.text;
  }
}

TEST(StateFile, DamagedTextKeepsWhatCanBeRead) {
  struct Case {
    std::string text;
    State want;
  } cases[] = {
      {"", {}},
      {R"({"applied":12,"ba)", {}},  // cut short by a crash
      {"[1,2]", {}},
      {R"({"applied":"12","base":"full.zip"})", {0, "full.zip", ""}},
      {R"({"APPLIED":5,"Base":"x.zip","other":true})", {5, "x.zip", ""}},
      {R"({"applied":null,"base":null})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeState(c.text), c.want) << c.text;
}

TEST(StateFile, LoadAndSaveThroughTheClient) {
  TempDir dir;
  Client c(testing::TestConfig(dir.path), nullptr, nullptr);
  EXPECT_EQ(LoadState(c), State{});

  ASSERT_TRUE(WriteState(c.Config().Dir, State{9, "full.zip", ""}));
  EXPECT_EQ(ReadAll(dir.path + "/ZorvaRO-Launcher.state.json"),
            R"({"applied":9,"base":"full.zip"})");
  EXPECT_EQ(LoadState(c), (State{9, "full.zip", ""}));
  EXPECT_FALSE(fs::exists(dir.path + "/ZorvaRO-Launcher.state.json.tmp"));

  // A later save replaces the whole file, also when the new text is shorter.
  ASSERT_TRUE(WriteState(c.Config().Dir, State{10, "", ""}));
  EXPECT_EQ(ReadAll(dir.path + "/ZorvaRO-Launcher.state.json"), R"({"applied":10})");

  WriteAll(dir.path + "/ZorvaRO-Launcher.state.json", "garbage");
  EXPECT_EQ(LoadState(c), State{});
}

TEST(StateFile, SaveFailsWhenTheFolderIsMissing) {
  Client c(testing::TestConfig("/nonexistent/folder"), nullptr, nullptr);
  EXPECT_FALSE(WriteState(c.Config().Dir, State{1, "", ""}));
}

}  // namespace
}  // namespace patcher
