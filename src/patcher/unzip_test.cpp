#include "patcher/unzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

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

  // Well past what the manifest announces: refused before anything is written. The margin is
  // the larger of 1 MiB and 1 %, so a figure a few bytes short still installs.
  const std::string half(600 << 10, 'a');
  WriteZip(zip, {ZFile("a.txt", half), ZFile("b.txt", half)});  // 1.2 MiB in all
  struct Case {
    int64_t announced;
    bool refused;
  } cases[] = {
      {1200 << 10, false},                // exactly
      {(1200 << 10) - 44, false},         // a hand-made figure a few bytes short
      {(1200 << 10) - (1 << 20), false},  // 1 MiB short: the margin's edge
      {(1200 << 10) - (1 << 20) - 1, true},
      {1000, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    auto st = extractZip(zip, out, nullptr, c.announced);
    EXPECT_EQ(!st, c.refused) << c.announced;
    if (!c.refused) continue;
    EXPECT_EQ(st.error().Message(),
              fmt::format("the archive's files come to {} bytes, more than the {} bytes the "
                          "manifest announces",
                          1200 << 10, c.announced));
    EXPECT_FALSE(fs::exists(out + "/a.txt"));
  }
  // Above 100 MiB the margin is 1 %: an entry declaring 1 % and a byte more than announced is
  // refused from its header alone; one within 1 % gets past the bound (and then fails on its
  // real bytes).
  WriteZip(zip, {ZFile("big.bin", "tiny")});
  const int64_t announced = 300 << 20;
  declareSize(zip, uint32_t(announced + announced / 100 + 1));
  auto st = extractZip(zip, out, nullptr, announced);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("the archive's files come to"));
  declareSize(zip, uint32_t(announced + announced / 100));
  st = extractZip(zip, out, nullptr, announced);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::Not(::testing::HasSubstr("come to")));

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

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// An end-of-central-directory record, with its comment.
std::string endRecord(uint64_t entries, uint64_t dirSize, uint64_t dirAt,
                      const std::string& comment = "") {
  return "PK\5\6" + le(0, 4) + le(entries, 2) + le(entries, 2) + le(dirSize, 4) + le(dirAt, 4) +
         le(comment.size(), 2) + comment;
}

// The 64-bit end record at `at`, and the locator that points to it.
std::string endRecord64(uint64_t entries, uint64_t dirSize, uint64_t dirAt, uint64_t at) {
  return "PK\6\6" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) + le(entries, 8) + le(entries, 8) +
         le(dirSize, 8) + le(dirAt, 8) + "PK\6\7" + le(0, 4) + le(at, 8) + le(1, 4);
}

// A central directory that would take libzip gigabytes to read is refused from the archive's
// end records, before libzip reads it. The archives are small: only the end records lie.
TEST(ExtractZip, CentralDirectoryIsBoundedBeforeItIsRead) {
  TempDir d;
  const std::string zip = d.path + "/a.zip";
  WriteZip(zip, {ZFile("a.txt", "a"), ZFile("b.txt", "b")});
  const std::string real = ReadAll(zip);
  ASSERT_GE(real.size(), 22u);
  const std::string body = real.substr(0, real.size() - 22);  // without its end record
  const uint64_t dirAt = body.find("PK\x01\x02");
  const uint64_t dirSize = body.size() - dirAt;
  const std::string tooMany = fmt::format(
      "the archive lists 10000000 entries, more than the {} the launcher unpacks", kMaxZipEntries);
  const std::string tooLarge = fmt::format(
      "the archive's central directory takes {} bytes, more than the {} the launcher reads",
      kMaxZipDirectory + 1, kMaxZipDirectory);
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // the refusal; empty: not refused for its size
  } cases[] = {
      {"a directory larger than the bound", body + endRecord(2, kMaxZipDirectory + 1, dirAt),
       tooLarge},
      {"64-bit records listing ten million entries",
       body + endRecord64(10000000, dirSize, dirAt, body.size()) +
           endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
       tooMany},
      {"64-bit records with a directory larger than the bound",
       body + endRecord64(2, kMaxZipDirectory + 1, dirAt, body.size()) +
           endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
       tooLarge},
      // libzip also tries each earlier end record it finds in the last 64 KiB.
      {"a second end record hidden in the comment",
       body + endRecord(2, dirSize, dirAt, endRecord(2, kMaxZipDirectory + 1, dirAt)), tooLarge},
      {"a directory of exactly the bound", body + endRecord(2, kMaxZipDirectory, dirAt), ""},
      {"the archive as written", real, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(zip, c.bytes);
    const std::string out = d.path + "/out";
    fs::remove_all(out);
    auto st = extractZip(zip, out, nullptr);
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_FALSE(fs::exists(out));
    } else if (!st) {
      EXPECT_EQ(st.error().Message().find("the launcher"), std::string::npos)
          << st.error().Message();
    }
  }
  EXPECT_TRUE(extractZip(zip, d.path + "/out", nullptr));
  EXPECT_EQ(ReadAll(d.path + "/out/b.txt"), "b");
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

// A full client is made for Windows: a name Windows would not keep as written is refused
// before any entry is unpacked.
TEST(ExtractZip, RefusesWindowsNamesBeforeWritingAnything) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"data.grf.", "unsafe path in archive: \"data.grf.\" (a name ending in a dot or a space, "
                    "which Windows would write as \"data.grf\")"},
      {"System/NUL.txt", "unsafe path in archive: \"System/NUL.txt\" (\"NUL.txt\" is a device on "
                         "Windows)"},
      {"AUX/", "unsafe path in archive: \"AUX/\" (\"AUX\" is a device on Windows)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    WriteZip(d.path + "/a.zip", {ZFile("a.txt", "a"), ZFile(c.name, "x"), ZFile("z.txt", "z")});
    auto st = extractZip(d.path + "/a.zip", d.path + "/out", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(d.path + "/out"));
  }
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
