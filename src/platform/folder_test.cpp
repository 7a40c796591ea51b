// Folder listing, removal and absolute paths with the names Korean, Portuguese and Arabic
// players give their folders: on Windows each name must come back byte for byte as UTF-8.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testutil/files_testutil.h"

namespace platform {
namespace {

// Hangul, a space and an accented Latin letter share one name, so a conversion that copes with
// only one script shows up as a changed byte.
const std::string kKorean = "클라이언트 José";
const std::string kArabic = "لعبة";

TEST(Folder, ListsAndRemovesNonASCIINames) {
  testutil::TempDir tmp("zorva-folder");
  const std::string root = tmp.path + "/" + kKorean;
  ASSERT_TRUE(MakeDirs(root + "/" + kArabic + "/deeper"));
  ASSERT_TRUE(WriteFile(root + "/" + kArabic + "/deeper/ข้อมูล.txt", "thai"));
  ASSERT_TRUE(WriteFile(root + "/açaí.png", "png"));

  auto list = ReadDir(root);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::pair<std::string, FileInfo::Kind>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.kind);
  // Sorting frees the check from the order ReadDir lists in. "a" is byte 0x61 and the Arabic name
  // starts with 0xD9, so the picture comes first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileInfo::Kind>>{
                     {"açaí.png", FileInfo::kFile}, {kArabic, FileInfo::kFolder}}));
  EXPECT_EQ(*ReadFile(root + "/" + kArabic + "/deeper/ข้อมูล.txt"), "thai");

  ASSERT_TRUE(RemoveAll(root));
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(IsFolder(tmp.path)) << "only the named folder goes";
  EXPECT_TRUE(RemoveAll(root)) << "a missing folder is not an error";

  // RemoveAll takes an absent folder as success, but ReadDir has to tell it apart from an empty
  // one.
  auto missing = ReadDir(root);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

TEST(Folder, AbsolutePathResolvesStepsAndKeepsNonASCIINames) {
  // The test creates none of these folders, so the steps must resolve without them:
  // "X/./bin/../game.exe" ends as "X/game.exe".
  const std::string abs = AbsolutePath(kKorean + "/./bin/../game.exe");
#ifdef _WIN32
  const std::string tail = "\\" + kKorean + "\\game.exe";
  EXPECT_EQ(abs.substr(1, 2), ":\\") << abs;
#else
  const std::string tail = "/" + kKorean + "/game.exe";
  EXPECT_EQ(abs.substr(0, 1), "/") << abs;
#endif
  // Without this check a shorter result would wrap the subtraction below and make substr throw.
  ASSERT_GE(abs.size(), tail.size());
  EXPECT_EQ(abs.substr(abs.size() - tail.size()), tail);
  EXPECT_EQ(AbsolutePath(abs), abs);
}

}  // namespace
}  // namespace platform
