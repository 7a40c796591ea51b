#include "patcher/state.h"

#include <gtest/gtest.h>

#include <thread>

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
      {{3, "full.zip", "", 12}, R"({"applied":3,"base":"full.zip","manifest_version":12})"},
      {{0, "", "", 0}, R"({"applied":0,"manifest_version":0})"},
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
      {R"({"applied":4,"manifest_version":"9"})", {4, "", ""}},
      {R"({"applied":4,"manifest_version":9.5,"base":"x.zip"})", {4, "x.zip", ""}},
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

// The kept manifest version only ever rises: a run that loaded the state before a newer manifest
// was accepted writes its steps without taking the version back, and a start-over keeps it.
TEST(StateFile, ManifestVersionNeverGoesDown) {
  TempDir dir;
  const std::string path = dir.path + "/ZorvaRO-Launcher.state.json";
  ASSERT_TRUE(RecordManifestVersion(dir.path, 4));
  EXPECT_EQ(ReadAll(path), R"({"applied":0,"manifest_version":4})");

  ASSERT_TRUE(WriteState(dir.path, State{2, "full.zip", ""}));
  EXPECT_EQ(ReadAll(path), R"({"applied":2,"base":"full.zip","manifest_version":4})");
  ASSERT_TRUE(RecordManifestVersion(dir.path, 7));
  ASSERT_TRUE(RecordManifestVersion(dir.path, 6));
  ASSERT_TRUE(WriteState(dir.path, State{3, "full.zip", "", 4}));
  EXPECT_EQ(ReadAll(path), R"({"applied":3,"base":"full.zip","manifest_version":7})");
  EXPECT_EQ(StartingOver(DecodeState(ReadAll(path))), (State{0, "", "", 7}));

  // A state file that is there but cannot be read is not replaced by one that lost its content.
  TempDir other;
  fs::create_directory(other.path + "/ZorvaRO-Launcher.state.json");
  EXPECT_FALSE(RecordManifestVersion(other.path, 1));
  EXPECT_TRUE(fs::is_directory(other.path + "/ZorvaRO-Launcher.state.json"));
}

// The window fetches the manifest while a run writes its steps; neither loses the other's
// write, and the two never share a temporary file.
TEST(StateFile, RunAndManifestFetchWriteInTurn) {
  TempDir dir;
  constexpr int kRounds = 60;
  std::thread run([&] {
    for (int i = 1; i <= kRounds; i++) EXPECT_TRUE(WriteState(dir.path, State{i, "", ""}));
  });
  for (int v = 1; v <= kRounds; v++) EXPECT_TRUE(RecordManifestVersion(dir.path, v));
  run.join();
  EXPECT_EQ(DecodeState(ReadAll(dir.path + "/ZorvaRO-Launcher.state.json")),
            (State{kRounds, "", "", kRounds}));
}

}  // namespace
}  // namespace patcher
