/*
 * Runs the settings code against real files in a fresh temporary folder per case. The LoadConfig
 * tests write an ini, load it and compare the merged result, covering which source wins, how odd
 * lines parse and where reading stops. The SetINIValue tests compare the file's bytes afterwards,
 * including after a write that fails. One more test covers the hand-over from an older build's
 * file names, where loading must come before and after the rename to show that only
 * AdoptLegacyFiles changes the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "patcher/patcher.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

const char kBuild[] = "http://127.0.0.1:8080/patch/";

// A build may put the web site on another host than its patch server (a CDN or a mirror);
// a player's own site= still wins.
TEST(LoadConfig, BuildSiteStandsBetweenTheSettingsAndThePatchURL) {
  struct Case {
    const char* ini;
    const char* buildSite;
    const char* want;
  } cases[] = {
      {nullptr, "https://www.example.org", "https://www.example.org/"},
      {"site=http://mine/\n", "https://www.example.org/", "http://mine/"},
      {nullptr, "", "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.ini) {
      ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, c.ini));
    }
    EXPECT_EQ(LoadConfig(d.path, kBuild, "ragnarok.exe", "", c.buildSite).Site, c.want)
        << c.buildSite;
  }
}

TEST(LoadConfig, Precedence) {
  struct Case {
    const char* ini;  // nullptr: no settings file
    const char* option;
    // Filled by position: Dir, Server, Exe, Lang, Key, Site. Dir stays empty because the folder
    // differs per case; the loop compares it with d.path.
    Config want;
  } cases[] = {
      {nullptr, "", {"", kBuild, "ragnarok.exe", "", "", "http://127.0.0.1:8080/"}},
      {"server=http://127.0.0.1:8080/patch\r\n",
       "",
       {"", kBuild, "ragnarok.exe", "", "", "http://127.0.0.1:8080/"}},
      {"server=http://h/Patch/\n",
       "",
       {"", "http://h/Patch/", "ragnarok.exe", "", "", "http://h/Patch/"}},
      {"server=http://ini/patch/\n",
       "http://opt/p",
       {"", "http://opt/p/", "ragnarok.exe", "", "", "http://opt/p/"}},
      {"  SERVER = http://x/ ; note\n#server=http://c/\n;server=http://d/\nserver\n[launcher]\n",
       "",
       {"", "http://x/ ; note/", "ragnarok.exe", "", "", "http://x/ ; note/"}},
      {"server=\nexe=game/ro.exe\nlang= Arabic \nsite=http://web\nlang=en=x\n",
       "",
       {"", kBuild, "game/ro.exe", "", "", "http://web/"}},
  };
  // The last lang line wins over "Arabic", and only its first equals sign splits, which leaves
  // "en=x". The empty server= in the same row counts as unset.
  cases[5].want.Lang = "en=x";
  for (const auto& c : cases) {
    TempDir d;
    if (c.ini) {
      ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, c.ini));
    }
    Config got = LoadConfig(d.path, kBuild, "ragnarok.exe", c.option);
    EXPECT_EQ(got.Dir, d.path);
    EXPECT_EQ(got.Server, c.want.Server) << (c.ini ? c.ini : "none");
    EXPECT_EQ(got.Site, c.want.Site) << (c.ini ? c.ini : "none");
    EXPECT_EQ(got.Exe, c.want.Exe);
    EXPECT_EQ(got.Lang, c.want.Lang);
    EXPECT_TRUE(got.Key.empty());
    if (c.ini) {
      EXPECT_EQ(*platform::ReadFile(d / kSettingsFile), c.ini) << "LoadConfig never writes";
    }
  }
}

TEST(LoadConfig, OverlongLineEndsReading) {
  TempDir d;
  // The lang line is 70005 bytes, over the 65536 limit, so the exe before it counts while lang and
  // the server after it are lost.
  std::string ini = "exe=a.exe\nlang=" + std::string(70000, 'x') + "\nserver=http://late/\n";
  ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, ini));
  Config got = LoadConfig(d.path, kBuild, "ragnarok.exe", "");
  EXPECT_EQ(got.Exe, "a.exe");
  EXPECT_EQ(got.Lang, "");
  EXPECT_EQ(got.Server, kBuild);
}

TEST(LoadConfig, AdoptsLegacyFiles) {
  {
    TempDir d;
    ASSERT_TRUE(platform::WriteFile(d / "tolvanex.ini", "exe=old.exe\n"));
    ASSERT_TRUE(platform::WriteFile(d / "tolvanex.state.json", "{}"));
    // Reading the settings renames nothing (a check leaves the folder as it is) ...
    EXPECT_EQ(LoadConfig(d.path, kBuild, "ragnarok.exe", "").Exe, "old.exe");
    EXPECT_EQ(testutil::Tree(d.path),
              (std::vector<std::string>{"tolvanex.ini", "tolvanex.state.json"}));
    // ... the start of a run does.
    AdoptLegacyFiles(d.path);
    EXPECT_EQ(LoadConfig(d.path, kBuild, "ragnarok.exe", "").Exe, "old.exe");
    EXPECT_EQ(testutil::Tree(d.path), (std::vector<std::string>{kSettingsFile, kStateFile}));
  }
  {
    // With both names present the current file wins and the older one stays untouched.
    TempDir d;
    ASSERT_TRUE(platform::WriteFile(d / "tolvanex.ini", "exe=old.exe\n"));
    ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, "exe=new.exe\n"));
    AdoptLegacyFiles(d.path);
    Config got = LoadConfig(d.path, kBuild, "ragnarok.exe", "");
    EXPECT_EQ(got.Exe, "new.exe");
    EXPECT_EQ(*platform::ReadFile(d / "tolvanex.ini"), "exe=old.exe\n");
  }
}

// The key matches in any case and its repeats all change: the reader takes the last one, so a
// stale later line would undo the new value. Comments, blank lines and section headers survive,
// and a last line without a newline gets one before the addition.
TEST(SetINIValue, RewritesEveryMatchAndUsesCRLF) {
  struct Case {
    const char* before;  // nullptr: missing file
    const char* after;
  } cases[] = {
      {nullptr, "lang=ar\r\n"},
      {"# mine\nLang = en\nserver=x\n\nlang=en\n",
       "# mine\r\nlang=ar\r\nserver=x\r\n\r\nlang=ar\r\n"},
      {"server=x\r\n[launcher]", "server=x\r\n[launcher]\r\nlang=ar\r\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.before) {
      ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, c.before));
    }
    ASSERT_TRUE(SetINIValue(d.path, "lang", "ar"));
    EXPECT_EQ(*platform::ReadFile(d / kSettingsFile), c.after);
  }
}

TEST(SetINIValue, AFullDiskKeepsTheOldSettings) {
  TempDir d;
  const std::string before = "server=http://owner.example/patch/\r\nexe=game.exe\r\nlang=en\r\n";
  ASSERT_TRUE(platform::WriteFile(d / kSettingsFile, before));
  EXPECT_EQ(testutil::WithDiskFullAt(10, [&] { return bool(SetINIValue(d.path, "lang", "ar")); }),
            1);
  EXPECT_EQ(*platform::ReadFile(d / kSettingsFile), before);
  // The new text is written beside the settings first; a failed write must not leave that copy
  // behind.
  EXPECT_FALSE(fs::exists((d / kSettingsFile) + ".tmp"));
}

TEST(SetINIValue, UnreadableFileIsNotReplaced) {
  // A settings "file" that cannot be read (here a folder, which fails even for root) must not be
  // swapped for a file holding only the new line.
  TempDir d;
  fs::create_directory(d / kSettingsFile);
  // A file inside makes the loss of the folder visible.
  ASSERT_TRUE(platform::WriteFile((d / kSettingsFile) + "/keep", "x"));
  EXPECT_FALSE(SetINIValue(d.path, "lang", "ar"));
  EXPECT_TRUE(fs::exists((d / kSettingsFile) + "/keep"));
}

}  // namespace
}  // namespace patcher
