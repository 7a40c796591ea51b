#include "patcher/unzip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "patcher/run_testutil.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteZip;
using testing::ZFile;

// Sets the uncompressed size that the local header and the central directory declare for the
// archive's only entry, as a hostile archive would.
void declareSize(const std::string& path, uint32_t size) {
  std::string zip = ReadAll(path);
  const std::string bytes(reinterpret_cast<const char*>(&size), 4);
  ASSERT_GT(zip.size(), 30u);
  zip.replace(22, 4, bytes);
  const size_t cd = zip.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  zip.replace(cd + 24, 4, bytes);
  WriteAll(path, zip);
}

TEST(ExtractZip, HeldToTheDeclaredSizes) {
  TempDir d;
  const std::string zip = d.path + "/a.zip";
  const std::string out = d.path + "/out";

  // More in all than the manifest announces: refused before anything is written.
  WriteZip(zip, {ZFile("a.txt", std::string(600, 'a')), ZFile("b.txt", std::string(600, 'b'))});
  auto st = extractZip(zip, out, nullptr, 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the archive's files come to 1200 bytes, more than the 1000 bytes the manifest announces");
  EXPECT_FALSE(fs::exists(out + "/a.txt"));
  ASSERT_TRUE(extractZip(zip, out, nullptr, 1200));  // exactly the announced size passes

  // An entry that inflates past what it declares: stopped, and what this unpacking wrote goes
  // (a file that was there before and not in the archive stays).
  TempDir e;
  WriteAll(e.path + "/player.txt", "mine");
  WriteZip(zip, {ZFile("first.txt", "1"), ZFile("bomb.bin", std::string(5 << 20, '\0'))});
  std::string bytes = ReadAll(zip);
  // The second entry's sizes: patch them in place by finding its headers.
  const size_t local = bytes.find("PK\x03\x04", 4);
  const size_t cd = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(cd, std::string::npos);
  const uint32_t lie = 1000;
  std::memcpy(bytes.data() + local + 22, &lie, 4);
  std::memcpy(bytes.data() + cd + 24, &lie, 4);
  WriteAll(zip, bytes);
  st = extractZip(zip, e.path, nullptr, 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "bomb.bin: unpacks to more than the 1000 bytes the archive declares for it");
  EXPECT_FALSE(fs::exists(e.path + "/first.txt"));
  EXPECT_FALSE(fs::exists(e.path + "/bomb.bin"));
  EXPECT_EQ(ReadAll(e.path + "/player.txt"), "mine");

  // An entry that stops short of what it declares is damaged.
  WriteZip(zip, {ZFile("short.bin", "0123456789")});
  declareSize(zip, 11);
  EXPECT_FALSE(extractZip(zip, d.path + "/short", nullptr, 100));
}

TEST(ExtractZip, SkipsTheLaunchersOwnNames) {
  TempDir d;
  WriteAll(d.path + "/ZorvaRO-Launcher.ini", "the player's settings");
  WriteZip(d.path + "/a.zip", {ZFile("ZorvaRO-Launcher", "another build"),
                               ZFile("ZorvaRO-Launcher.ini", "server=elsewhere"),
                               ZFile("tools/tolvanex.ini", "old"), ZFile("game.exe", "MZ")});
  // The skipped entries do not count against the announced size either.
  ASSERT_TRUE(extractZip(d.path + "/a.zip", d.path, nullptr, 2));
  EXPECT_EQ(ReadAll(d.path + "/ZorvaRO-Launcher.ini"), "the player's settings");
  EXPECT_FALSE(fs::exists(d.path + "/ZorvaRO-Launcher"));
  EXPECT_FALSE(fs::exists(d.path + "/tools/tolvanex.ini"));
  EXPECT_EQ(ReadAll(d.path + "/game.exe"), "MZ");
}

TEST(ExtractZip, LinksInTheFolderLeadNowhere) {
  TempDir d, outside;
  const std::string dir = d.path + "/client";
  fs::create_directories(dir);
  WriteAll(outside.path + "/victim.txt", "precious");
  // Windows programs cannot make links under Wine (tests/wine plants them from the Unix side).
  std::error_code ec;
  fs::create_directory_symlink(outside.path, dir + "/System", ec);
  if (!ec) fs::create_symlink(outside.path + "/victim.txt", dir + "/game.exe", ec);
  if (ec) GTEST_SKIP() << "this system cannot make links: " << ec.message();
  struct Case {
    const char* entry;
  } cases[] = {{"System/victim.txt"}, {"System/new.txt"}, {"game.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    WriteZip(d.path + "/a.zip", {ZFile(c.entry, "evil")});
    EXPECT_FALSE(extractZip(d.path + "/a.zip", dir, nullptr));
  }
  EXPECT_EQ(ReadAll(outside.path + "/victim.txt"), "precious");
  EXPECT_EQ(fs::directory_iterator(outside.path)->path().filename(), "victim.txt");
}

}  // namespace
}  // namespace patcher
