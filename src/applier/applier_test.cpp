#include "applier/applier.h"

#include <gtest/gtest.h>

#include <functional>

#include "applier/migrate.h"
#include "base/strings.h"
#include "grf/grf_testutil.h"
#include "testutil/files_testutil.h"

namespace applier {
namespace {

using namespace grf::testing;
using namespace testutil;
using Archive = std::map<std::string, std::string>;

TEST(IsData, DataFolderInAnyCase) {
  EXPECT_TRUE(isData("Data/x"));
  EXPECT_FALSE(isData("database/x"));
  EXPECT_FALSE(isData("data"));
}

class ApplyTest : public ::testing::Test {
 protected:
  base::Result<Applied> apply(const Files& entries, const std::vector<std::string>& deletes = {},
                              const std::string& exe = "ragnarok.exe") {
    WriteGRF(patch_, entries);
    return Apply(client_.path, exe, patch_, names(deletes));
  }
  // Deletions arrive checked by the one name rule, as the manifest's decoding leaves them.
  static std::vector<base::RelPath> names(const std::vector<std::string>& texts) {
    std::vector<base::RelPath> out;
    for (const auto& t : texts) out.push_back(*base::RelPath::Parse(t));
    return out;
  }
  std::string at(const std::string& rel) const { return client_ / rel; }

  TempDir client_, other_;
  std::string patch_ = other_ / "p1.grf";
};

TEST_F(ApplyTest, MergesDataWritesLooseSkipsLauncherAndDeletes) {
  WriteAll(at("ragnarok.exe"), "MZ plain client");
  WriteGRF(at("local.grf"),
           {{"data\\old.txt", "old"}, {"data\\Gone.txt", "gone"}, {"data\\keep.txt", "keep"}});
  WriteAll(at("stale.dll"), "stale");
  WriteAll(at("ZorvaRO-Launcher.exe"), "self");
  WriteAll(at("emptydir/.keep"), "");
  std::filesystem::remove(at("emptydir/.keep"));

  auto r = apply(
      {
          {".\\System\\itemInfo.lub", "items"},
          {"data\\texture\\a.bmp", "bmp"},
          {"Data/old.txt", "new"},
          {"data/tolvanex.txt", "merged like any other"},
          {"ZorvaRO-Launcher.exe", "must not replace the running launcher"},
          {"tools\\TOLVANEX.ini", "must not be written"},
          {"BGM/01.mp3", "music"},
      },
      {"data/GONE.txt", "data/never-there.txt", "stale.dll", "missing.dll", "ZorvaRO-Launcher.exe",
       "emptydir"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Merged, 3);
  EXPECT_EQ(r->Written, 2);
  EXPECT_EQ(r->Deleted, 2 + 2);  // stale.dll, emptydir; both archive deletions
  ASSERT_EQ(r->Kept.size(), 3u);
  EXPECT_EQ(r->Kept[0].name, "tools/TOLVANEX.ini");  // the writer's table is in key order
  EXPECT_FALSE(r->Kept[0].deletion);
  EXPECT_EQ(r->Kept[1].name, "ZorvaRO-Launcher.exe");
  EXPECT_EQ(r->Kept[2].name, "ZorvaRO-Launcher.exe");
  EXPECT_TRUE(r->Kept[2].deletion);
  EXPECT_EQ(ReadAll(at("ZorvaRO-Launcher.exe")), "self");

  EXPECT_EQ(ReadGRF(at("local.grf")), (Archive{{"data\\keep.txt", "keep"},
                                               {"Data\\old.txt", "new"},
                                               {"data\\texture\\a.bmp", "bmp"},
                                               {"data\\tolvanex.txt", "merged like any other"}}));
  EXPECT_EQ(Tree(client_.path),
            (std::vector<std::string>{"BGM/01.mp3", "DATA.INI", "System/itemInfo.lub",
                                      "ZorvaRO-Launcher.exe", "local.grf", "ragnarok.exe"}));
  EXPECT_EQ(ReadAll(at("System/itemInfo.lub")), "items");
  EXPECT_EQ(ReadAll(at("DATA.INI")), "[Data]\r\n1=local.grf\r\n2=data.grf\r\n");
}

TEST_F(ApplyTest, ArchiveTouchedOnlyWhenDataIsCollected) {
  WriteAll(at("ragnarok.exe"), "MZ");
  // Only loose files: no archive appears, but the layout is still brought in line.
  auto r = apply({{"readme.txt", "hi"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(platform::Exists(at("local.grf")));
  EXPECT_TRUE(platform::Exists(at("DATA.INI")));

  // A deletion alone still merges: the archive is written even though nothing matched.
  r = apply({}, {"data\\x.txt"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(ReadGRF(at("local.grf")), Archive{});
}

TEST_F(ApplyTest, WriteThenDeleteAndRetry) {
  // A loose path both written and deleted ends deleted; a data path both brought and deleted
  // ends present with the new content.
  Files entries = {{"tmp.txt", "x"}, {"data/both.txt", "fresh"}};
  std::vector<std::string> deletes = {"tmp.txt", "data/both.txt"};
  for (int round = 0; round < 2; round++) {  // a retry of the same patch completes it again
    auto r = apply(entries, deletes);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(platform::Exists(at("tmp.txt")));
    EXPECT_EQ(ReadGRF(at("local.grf")), (Archive{{"data\\both.txt", "fresh"}}));
  }
}

// The name rule itself is RelPath's, tested there; this shows the applier puts every entry
// through it before anything is written outside the folder.
TEST_F(ApplyTest, UnsafeNameIsRefusedBeforeAnythingLeavesTheFolder) {
  TempDir client;
  WriteGRF(patch_, {{"first.txt", "1"}, {"..\\x.dll", "evil"}, {"after.txt", "2"}});
  auto r = Apply(client.path, "", patch_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsafe path in patch: \"..\\\\x.dll\"");
  // The archive's table is in key order, so only some of the good entries precede the bad one.
  for (const std::string& f : Tree(client.path))
    EXPECT_TRUE(f == "first.txt" || f == "after.txt") << f;
  EXPECT_FALSE(platform::Exists(client / "../x.dll"));
  EXPECT_EQ(Tree(other_.path), std::vector<std::string>{"p1.grf"});

  r = Apply(client.path, "", (other_ / "none.grf"), {});
  ASSERT_FALSE(r);  // a missing patch is the reader's error
}

// A name Windows would not keep as written would reach another file there: "data.grf." is the
// player's data.grf, "CON" is a device. The whole patch is refused before anything is written.
TEST_F(ApplyTest, WindowsNamesAreRefusedWithNothingWritten) {
  struct Case {
    const char* entry;  // as the patch stores it
    const char* why;
  } cases[] = {
      {"data.grf.", "a name ending in a dot or a space, which Windows would write as \"data.grf\""},
      {"DATA.INI.", "a name ending in a dot or a space, which Windows would write as \"DATA.INI\""},
      {"ZorvaRO-Launcher.exe.",
       "a name ending in a dot or a space, which Windows would write as "
       "\"ZorvaRO-Launcher.exe\""},
      {"CON", "\"CON\" is a device on Windows"},
      {"System\\NUL.txt", "\"NUL.txt\" is a device on Windows"},
      {"data\\com1.bmp", "\"com1.bmp\" is a device on Windows"},
  };
  for (const auto& c : cases) {
    const std::string name = c.entry;
    SCOPED_TRACE(name);
    TempDir client;
    WriteAll(client / "data.grf", "player's archive");
    WriteAll(client / "DATA.INI", "[Data]\r\n1=data.grf\r\n");
    WriteAll(client / "System/x.txt", "player's");
    Files entries = {{"a.txt", "1"}, {"data\\new.txt", "n"}, {"z.txt", "2"}};
    entries.push_back({c.entry, "from the patch"});
    WriteGRF(patch_, entries);
    std::vector<base::RelPath> deletes = {*base::RelPath::Parse("a.txt")};
    auto r = Apply(client.path, "ragnarok.exe", patch_, deletes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "unsafe path in patch: " + base::Quote(name) + " (" + c.why + ")");
    EXPECT_EQ(Tree(client.path),
              (std::vector<std::string>{"DATA.INI", "System/x.txt", "data.grf"}));
    EXPECT_EQ(ReadAll(client / "data.grf"), "player's archive");
  }
}

TEST_F(ApplyTest, TargetThatCannotBeRemoved) {
  // The game holding a file open is what this guards against on Windows. Here a non-empty
  // folder stands in the target's way: unlike a read-only file it cannot be removed by root
  // either, and the tests run as root in CI.
  WriteAll(at("System/itemInfo.lub/inner"), "x");
  auto r = apply({{"System\\itemInfo.lub", "items"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "System/itemInfo.lub: remove " + at("System/itemInfo.lub") +
                                     ": directory not empty (is the game still running?)");
  EXPECT_EQ(Tree(at("System")), std::vector<std::string>{"itemInfo.lub/inner"});

  // An empty folder in the way goes, as a file would.
  std::filesystem::remove(at("System/itemInfo.lub/inner"));
  r = apply({{"System\\itemInfo.lub", "items"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(at("System/itemInfo.lub")), "items");
}

TEST_F(ApplyTest, SymbolicLinksNeverLeadOutOfTheFolder) {
  namespace fs = std::filesystem;
  WriteAll(other_ / "outside/victim.txt", "precious");
  fs::create_directory_symlink(other_ / "outside", at("System"));
  fs::create_symlink(other_ / "outside/victim.txt", at("link.txt"));
  fs::create_symlink(other_ / "outside/victim.txt", at("plain.txt.tolvanex"));
  WriteAll(at("real/inside.txt"), "in");
  fs::create_directory_symlink("real", at("alias"));

  // A folder link out of the client folder stops the write and the deletion.
  auto r = apply({{"System\\victim.txt", "evil"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "System/victim.txt: " + at("System") +
                                     " is a symbolic link that leads out of the client folder");
  r = apply({}, {"System/victim.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadAll(other_ / "outside/victim.txt"), "precious");
  EXPECT_EQ(Tree(other_ / "outside"), std::vector<std::string>{"victim.txt"});

  // A link as the target itself, or as a stale temporary, is replaced, not written through;
  // a folder link that stays inside is followed.
  r = apply({{"link.txt", "a"}, {"plain.txt", "b"}, {"alias/new.txt", "c"}}, {"alias/inside.txt"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(other_ / "outside/victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(at("link.txt")));
  EXPECT_EQ(ReadAll(at("link.txt")), "a");
  EXPECT_EQ(ReadAll(at("plain.txt")), "b");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("plain.txt.tolvanex"))));
  EXPECT_EQ(Tree(at("real")), std::vector<std::string>{"new.txt"});
}

TEST_F(ApplyTest, NewExecutableSwitchesTheLayoutBeforeTheMerge) {
  WriteAll(at("ragnarok.exe"), "MZ reads DATA.INI");
  WriteGRF(at("local.grf"), {{"data\\old.txt", "old"}});
  WriteAll(at("DATA.INI"), "[Data]\r\n1=local.grf\r\n2=data.grf\r\n");

  auto r = apply({{"ragnarok.exe", "MZ ... ODATA.GRF ..."}, {"data/new.txt", "new"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadGRF(at("odata.grf")),
            (Archive{{"data\\new.txt", "new"}, {"data\\old.txt", "old"}}));
  EXPECT_EQ(Tree(client_.path), (std::vector<std::string>{"odata.grf", "ragnarok.exe"}));

  r = apply({{"ragnarok.exe", "MZ reads DATA.INI again"}, {"data/newer.txt", "newer"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(
      ReadGRF(at("local.grf")),
      (Archive{{"data\\new.txt", "new"}, {"data\\newer.txt", "newer"}, {"data\\old.txt", "old"}}));
  EXPECT_EQ(Tree(client_.path),
            (std::vector<std::string>{"DATA.INI", "local.grf", "ragnarok.exe"}));
}

TEST_F(ApplyTest, MergeFailureNamesTheArchive) {
  WriteAll(at("local.grf"), "not an archive at all, but long enough to hold a header........");
  auto r = apply({{"data/x.txt", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "local.grf is damaged (not a GRF file); Verify & repair rebuilds it");
}

TEST_F(ApplyTest, KeptNamesAreNeitherWrittenNorDeleted) {
  struct Case {
    const char* name;
    bool keptFromWrite, keptFromDeletion;
  } cases[] = {
      {"local.grf", true, true},
      {"ODATA.GRF", true, true},
      {"data.ini", true, true},
      {"ZorvaRO-Launcher.ini", true, true},
      {"ZorvaRO-Launcher.state.json", true, true},
      {"ZorvaRO-Launcher.lock", true, true},
      {"sub/zorvaro-launcher", true, true},
      {"data.grf", true, true},
      {"SDATA.grf", true, true},  // DATA.INI lists it
      // One file has one name, however many "." steps spell it.
      {"././data.grf", true, true},
      {".\\.\\DATA.INI", true, true},
      {"./././local.grf", true, true},
      // A patch may bring a new game, never take it away.
      {"bin/Game.exe", false, true},
      {"./BIN/./game.EXE", false, true},
      {"sub/local.grf", false, false},  // only the folder's own archive is the launcher's
      {"data.grf.txt", false, false},
      // Windows' short names for the launcher's files reach them as well.
      {"ZORVAR~1.EXE", true, true},
      {"sub/ZORVAR~2.INI", true, true},
      {"TOLVAN~1.JSO", true, true},
      {"BACKUP~1.TXT", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = base::RelPath::Parse(c.name);
    ASSERT_TRUE(rel);
    TempDir client;
    WriteAll(client / "DATA.INI", "[Data]\r\n1=local.grf\r\n2=sdata.grf\r\n3=data.grf\r\n");
    const std::string at = client / rel->str();
    WriteAll(at, "player's");
    WriteGRF(patch_, {{c.name, "from the patch"}});
    auto r = Apply(client.path, "bin/game.exe", patch_, {});
    ASSERT_TRUE(r) << r.error().Message();
    // (DATA.INI is rewritten in any case, by the layout the game executable asks for.)
    EXPECT_EQ(ReadAll(at) == "from the patch", !c.keptFromWrite);
    EXPECT_EQ(r->Kept.size(), c.keptFromWrite ? 1u : 0u);

    WriteGRF(patch_, {});
    r = Apply(client.path, "bin/game.exe", patch_, names({c.name}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(platform::Exists(at), c.keptFromDeletion);
    EXPECT_EQ(r->Deleted, c.keptFromDeletion ? 0 : 1);
    ASSERT_EQ(r->Kept.size(), c.keptFromDeletion ? 1u : 0u);
    if (c.keptFromDeletion) {
      EXPECT_TRUE(r->Kept[0].deletion);
      EXPECT_FALSE(r->Kept[0].why.empty());
    }
  }
}

// Which change may touch which file, decided in one place for every caller.
TEST(KeptFiles, EachChangeKeepsItsOwnFiles) {
  const KeptFiles kept = KeptFiles::For("bin/game.exe", {"sdata.grf", "grf\\rdata.grf."});
  struct Case {
    const char* name;
    Change change;
    const char* why;  // nullptr: the change may touch it
  } cases[] = {
      {"data.grf", Change::kDownload, "one of the game's archives"},
      {"data.grf", Change::kFullClient, nullptr},  // the full client brings the game's archives
      {"DATA.INI", Change::kFullClient, nullptr},
      {"local.grf", Change::kFullClient, "the archive the launcher merges patches into"},
      {"local.grf/x.txt", Change::kFullClient, "the archive the launcher merges patches into"},
      {"data.grf/x", Change::kPatchFile, "one of the game's archives"},
      {"grf/RDATA.GRF", Change::kDeletion, "one of the game's archives"},
      {"SDATA.GRF", Change::kDownload, "one of the game's archives"},
      {"bin/game.exe", Change::kDeletion, "the game's executable"},
      {"bin/game.exe", Change::kDownload, "the game's executable"},
      {"bin/game.exe", Change::kPatchFile, nullptr},
      {"bin/game.exe", Change::kFullClient, nullptr},
      {"game.exe", Change::kDeletion, nullptr},
      {"x/ZorvaRO-Launcher.exe", Change::kFullClient, "one of the launcher's own files"},
      {"p1.grf", Change::kDownload, nullptr},
  };
  for (const auto& c : cases) {
    auto why = kept.Why(*base::RelPath::Parse(c.name), c.change);
    EXPECT_EQ(why.value_or("-"), c.why ? c.why : "-") << c.name << " " << int(c.change);
  }
}

TEST_F(ApplyTest, EntriesThatLieAboutTheirSizeChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(grf::testing::RawRecord&)> spoil;
    const char* cause;
  } cases[] = {
      {"shorter than declared", [](auto& r) { r.size += 1; },
       "inflates to 5 bytes, not the 6 its record declares"},
      {"longer than declared", [](auto& r) { r.size -= 1; },
       "inflates to more than the 4 bytes its record declares"},
      {"cut off", [](auto& r) { r.csize -= 4; }, "unexpected end of zlib stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir client;
    WriteAll(client / "local.grf", "");
    WriteGRF(client / "local.grf", {{"data\\old.txt", "old"}});
    const std::string before = ReadAll(client / "local.grf");
    grf::testing::RawArchive a;
    a.AddFile("first.txt", "loose");
    a.AddFile("data\\new.txt", "merged");
    c.spoil(a.AddFile("data\\bad.txt", "lying"));
    a.AddFile("zlast.txt", "loose too");
    a.WriteTo(patch_);
    auto r = Apply(client.path, "", patch_, names({"gone.txt"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("data\\bad.txt: ") + c.cause);
    EXPECT_EQ(Tree(client.path), std::vector<std::string>{"local.grf"});
    EXPECT_EQ(ReadAll(client / "local.grf"), before);
  }
}

TEST_F(ApplyTest, LastRecordOfANameIsTheOneWritten) {
  Files entries;
  for (int i = 0; i < 200; i++) entries.push_back({"System\\dup.lub", "v" + std::to_string(i)});
  entries.push_back({"data\\Tex.bmp", "first"});
  entries.push_back({"DATA/tex.BMP", "last"});
  auto r = apply(entries);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Written, 1);
  EXPECT_EQ(r->Merged, 1);
  EXPECT_EQ(ReadAll(at("System/dup.lub")), "v199");
  EXPECT_EQ(ReadGRF(at("local.grf")), (Archive{{"DATA\\tex.BMP", "last"}}));
}

TEST_F(ApplyTest, RecordsSharingOneLargeStreamAreCopiedAsStored) {
  // Three records naming one stored stream of 32 MiB of zeros: applied in bounded memory, the
  // archive receives the stored stream three times, never the inflated bytes.
  const std::string big(32 << 20, '\0');
  grf::testing::RawArchive a;
  grf::testing::RawRecord blob = a.AddFile("data\\a.bmp", big);
  for (const char* name : {"data\\b.bmp", "data\\c.bmp"}) {
    grf::testing::RawRecord same = blob;
    same.name = name;
    a.records.push_back(same);
  }
  a.WriteTo(patch_);
  auto r = Apply(client_.path, "", patch_, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Merged, 3);
  EXPECT_LT(std::filesystem::file_size(at("local.grf")), 3 * blob.csize + 4096);
  auto merged = grf::Open(at("local.grf"));
  ASSERT_TRUE(merged);
  for (const grf::Entry& e : merged->Entries()) {
    EXPECT_EQ(e.Size, big.size());
    EXPECT_TRUE(merged->Check(e)) << e.Name;
  }
}

}  // namespace
}  // namespace applier
