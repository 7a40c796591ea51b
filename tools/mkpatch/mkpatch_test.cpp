/*
 * Runs mkpatch against real folders and archives in a temporary directory and reads the results
 * back with the launcher's GRF reader, libzip and a JSON parser. Tests built on the fixture lay
 * out source folders with make, run a command or a build function, then compare the manifest, the
 * archive or the folder listing. The refusal tests first publish something valid, keep the
 * manifest's text, and expect the same text after every refused command. The last two tests need
 * no published folder: one covers the option parser, the other the file hash.
 */
#include <sys/stat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "base/time.h"
#include "grf/grf.h"
#include "grf/grf_testutil.h"
#include "mkpatch.h"
#include "testutil/files_testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Files = std::map<std::string, std::string>;

// Gives each test its own temporary directory, so a fixed name such as root or p.grf never meets
// the output of another test.
class MkPatch : public ::testing::Test {
 protected:
  // Lays out a source folder under dir and returns its path. The folder is a sibling of the
  // outputs, so it appears in leftovers(dir) too.
  std::string make(const std::string& name, const Files& files) {
    fs::path root = dir / name;
    fs::create_directories(root);
    // Only the top folder is made above; the parents of a name such as data/texture/a.bmp are left
    // to WriteAll.
    for (const auto& [rel, content] : files) testutil::WriteAll((root / rel).string(), content);
    return root.string();
  }
  // Calls the command in this process with the command word as args[0], no program name before it.
  // The printed text is dropped; tests judge by the status and by what lies on disk.
  base::Status run(std::vector<std::string> args) {
    std::ostringstream out;
    return mkpatch::Run(args, out);
  }
  // Parses the file anew at each call, so a value taken before a command can be compared with one
  // taken after it.
  nlohmann::json manifest(const std::string& root) {
    return nlohmann::json::parse(platform::ReadFile(root + "/manifest.json").value());
  }
  // Files of the folder other than the ones named.
  std::vector<std::string> leftovers(const fs::path& folder) {
    // Takes the direct children, folders and dot names included, and filters nothing out. Expected
    // lists therefore name the source folders as well.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, while ElementsAre compares position by position.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay above dir: members are initialised in declaration order, and dir copies its path.
  testutil::TempDir tmp_{"mkpatch"};
  fs::path dir = tmp_.path;
};

TEST_F(MkPatch, GRFReadsBackWithTheLaunchersReader) {
  std::string big(300000, '\0');
  // 251 is prime, so the pattern repeats only every 251 bytes: index 0 gives 0, 1 gives 138, 2
  // gives 25. Lost or shifted blocks therefore show up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7919 % 251);
  std::string src = make("src", {{"data/texture/a.bmp", big},
                                 {"System/itemInfo.lub", "items"},
                                 {"root.txt", ""},
                                 {"data/한글.txt", "hangul"}});
  std::string out = (dir / "p.grf").string();
  auto n = mkpatch::BuildGRF(src, out);
  ASSERT_TRUE(n) << n.error().Message();
  // The empty root.txt counts as an entry too.
  EXPECT_EQ(*n, 4);
  auto a = grf::Open(out);
  ASSERT_TRUE(a) << a.error().Message();
  Files got;
  // A failed read becomes a marker text, so the map comparison below names the entry instead of
  // the loop stopping at it.
  for (const auto& e : a->Entries()) got[e.Name] = a->Read(e).value_or("<unreadable>");
  // Inside the archive the separators are backslashes, though the folder was walked with slashes.
  // The Korean name must come back as the same UTF-8 text.
  EXPECT_EQ(got, (Files{{"System\\itemInfo.lub", "items"},
                        {"data\\texture\\a.bmp", big},
                        {"data\\한글.txt", "hangul"},
                        {"root.txt", ""}}));
  // Only the archive and the source remain, so the writer's temporary file is gone after success
  // as well.
  EXPECT_THAT(leftovers(dir), ElementsAre("p.grf", "src"));
}

// Each failure ends at a different stage, and one listing at the end covers them all: no archive
// and no temporary file may remain.
TEST_F(MkPatch, FailuresLeaveNoOutput) {
  // Names that differ only in letter case are one name inside a GRF archive.
  std::string clash = make("clash", {{"data/A.txt", "1"}, {"data/a.txt", "2"}});
  // The clash needs a file system that tells A.txt from a.txt; on one that does not, the second
  // write would replace the first and leave nothing to refuse.
  auto r = mkpatch::BuildGRF(clash, (dir / "p.grf").string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("same name"));
  // A name that CP949 cannot hold fails in the writer, after the temporary file was started.
  std::string arabic = make("arabic", {{"data/\u0627.txt", "x"}});
  EXPECT_FALSE(mkpatch::BuildGRF(arabic, (dir / "p.grf").string()));
  // Made directly, so it holds nothing; a full client without files is refused.
  fs::create_directories(dir / "empty");
  EXPECT_FALSE(mkpatch::BuildZip((dir / "empty").string(), (dir / "c.zip").string()));
  EXPECT_FALSE(mkpatch::BuildGRF((dir / "missing").string(), (dir / "p.grf").string()));
  EXPECT_THAT(leftovers(dir), ElementsAre("arabic", "clash", "empty"));
}

TEST_F(MkPatch, ZipUnpacksToTheFolder) {
  // Two nested folders above one file check that folders get entries of their own.
  std::string src = make(
      "client", {{"Game.exe", "MZ stand-in"}, {"data.grf", "grf"}, {"System/a/b.txt", "deep"}});
  ::chmod((fs::path(src) / "Game.exe").c_str(), 0755);
  std::string out = (dir / "client.zip").string();
  auto n = mkpatch::BuildZip(src, out);
  ASSERT_TRUE(n) << n.error().Message();
  // Counts files only. The archive holds five entries, since System/ and System/a/ are stored as
  // well.
  EXPECT_EQ(*n, 3);

  int err = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers disagree
  // fails to open here.
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  Files got;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    std::string content(st.size, '\0');
    // Folder entries have size 0 and nothing to read; they stay in the map with empty content.
    if (st.size > 0) {
      zip_file_t* f = zip_fopen_index(z, i, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(zip_fread(f, content.data(), st.size), zip_int64_t(st.size));
      zip_fclose(f);
    }
    got[st.name] = content;
    if (std::string(st.name) == "Game.exe") {
      zip_uint8_t os = 0;
      zip_uint32_t attr = 0;
      zip_file_get_external_attributes(z, i, 0, &os, &attr);
      // The upper 16 bits of the attributes hold the Unix mode, and the mask drops the file type:
      // 0100755 becomes 0755.
      EXPECT_EQ((attr >> 16) & 0777, 0755u) << "the stand-in game keeps its execute bit";
    }
  }
  zip_close(z);
  EXPECT_EQ(got, (Files{{"Game.exe", "MZ stand-in"},
                        {"System/", ""},
                        {"System/a/", ""},
                        {"System/a/b.txt", "deep"},
                        {"data.grf", "grf"}}));
}

// Builds one manifest through four commands, checks each record, then rebuilds patch 1 to see
// which fields are replaced and which survive.
TEST_F(MkPatch, ManifestEntriesAddedAndUpdated) {
  std::string root = (dir / "root").string();
  std::string p1 = make("p1", {{"data/x.txt", "one"}, {"readme.txt", "r"}});
  std::string p2 = make("p2", {{"data/y.txt", "two"}});
  std::string client = make("client", {{"Game.exe", "MZ"}, {"data.grf", "12345"}});
  // The two deletions are spelled with a backslash and with a leading dot on purpose; the manifest
  // must hold them as data/old.txt and gone.txt.
  ASSERT_TRUE(run({"patch", root, p1, "-id", "1", "-name", "First", "-notes", "n1", "-delete",
                   "data\\old.txt", "-delete", "./gone.txt", "-created", "2024-05-01T10:00:00Z"}));
  // Leaves out -name, -delete and -created, so the checks on patches[1] see the defaults: Patch 2,
  // an empty list and a time that parses.
  ASSERT_TRUE(run({"patch", root, p2, "-id", "2"}));
  ASSERT_TRUE(run({"base", root, client, "-through", "1", "-revision", "7"}));
  ASSERT_TRUE(run({"manifest", root + "/manifest.json", "client", "-game-exe", "Game.exe",
                   "-client-version", "2024.05"}));

  auto m = manifest(root);
  EXPECT_EQ(m["game_exe"], "Game.exe");
  EXPECT_EQ(m["client_version"], "2024.05");
  ASSERT_EQ(m["patches"].size(), 2u);
  // auto copies the record, so e1 still holds the first build's values when the rebuilt patch is
  // compared with it.
  auto e1 = m["patches"][0];
  EXPECT_EQ(e1["id"], 1);
  EXPECT_EQ(e1["name"], "First");
  // The default name pads the id to four digits.
  EXPECT_EQ(e1["file"], "p0001.grf");
  EXPECT_EQ(e1["files"], 2);
  EXPECT_EQ(e1["deletes"], nlohmann::json({"data/old.txt", "gone.txt"}));
  EXPECT_EQ(e1["created"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(e1["sha256"], mkpatch::HashFile(root + "/files/p0001.grf").value());
  EXPECT_EQ(e1["size"], int64_t(fs::file_size(root + "/files/p0001.grf")));
  EXPECT_EQ(m["patches"][1]["name"], "Patch 2");
  EXPECT_EQ(m["patches"][1]["deletes"], nlohmann::json::array());
  // The default time depends on when the test runs, so only its format is checked.
  EXPECT_TRUE(base::ParseRFC3339(m["patches"][1]["created"].get<std::string>()));
  auto b = m["base"];
  EXPECT_EQ(b["file"], "client.zip");
  EXPECT_EQ(b["files"], 2);
  // The sizes of the files unpacked, not of the ZIP: 2 bytes of MZ plus 5 of 12345.
  EXPECT_EQ(b["unpacked"], 7);
  EXPECT_EQ(b["through"], 1);
  EXPECT_EQ(b["revision"], 7);
  EXPECT_EQ(b["size"], int64_t(fs::file_size(root + "/files/client.zip")));

  // Rebuilding patch 1 replaces its file facts in place and keeps what was not given again.
  std::string p1b = make("p1b", {{"data/x.txt", "one, fixed"}});
  // The patch command accepts new content under a used number and rewrites p0001.grf, whereas
  // publish refuses that. Only -notes is given again, so name and deletes must carry over.
  ASSERT_TRUE(run({"patch", root, p1b, "-id", "1", "-notes", "n1b"}));
  auto m2 = manifest(root);
  // Still two records: the entry is found by its id, not appended.
  ASSERT_EQ(m2["patches"].size(), 2u);
  auto u = m2["patches"][0];
  EXPECT_EQ(u["id"], 1);
  EXPECT_EQ(u["name"], "First");
  EXPECT_EQ(u["notes"], "n1b");
  EXPECT_EQ(u["files"], 1);
  EXPECT_EQ(u["deletes"], e1["deletes"]);
  EXPECT_NE(u["sha256"], e1["sha256"]);
  EXPECT_EQ(u["sha256"], mkpatch::HashFile(root + "/files/p0001.grf").value());
}

TEST_F(MkPatch, RefusalsChangeNothing) {
  std::string root = (dir / "root").string();
  std::string p1 = make("p1", {{"data/x.txt", "one"}});
  ASSERT_TRUE(run({"patch", root, p1, "-id", "1"}));
  // Kept as raw text, so even a rewrite with equal values but another layout would be noticed.
  std::string before = platform::ReadFile(root + "/manifest.json").value();
  std::string outside = make("elsewhere", {{"p.grf", "x"}});
  // Most rows use the free id 2 and the valid source p1, so the option under test is what has to
  // cause the refusal.
  const std::vector<std::vector<std::string>> bad = {
      {"patch", root, p1, "-id", "2", "-delete", "../evil.dll"},
      {"patch", root, p1, "-id", "2", "-delete", "C:\\evil.dll"},
      {"patch", root, p1, "-id", "2", "-delete", "data//x"},
      {"patch", root, p1, "-id", "2", "-created", "yesterday"},
      {"patch", root, p1, "-id", "0"},
      {"patch", root, p1, "-id", "2", "-file", "../p.grf"},
      {"manifest", root + "/manifest.json", "patch", "-id", "2", "-file", outside + "/p.grf"},
      {"manifest", root + "/manifest.json", "base", "-file",
       root + "/files/p0001.grf"},  // not a ZIP
      {"manifest", root + "/manifest.json", "patch", "-id", "3", "-file", root + "/manifest.json"},
  };
  for (const auto& args : bad) {
    auto st = run(args);
    EXPECT_FALSE(st) << testing::PrintToString(args);
  }
  EXPECT_EQ(platform::ReadFile(root + "/manifest.json").value(), before);
  // No p0002.grf may appear, not even for a command refused after its other arguments were
  // accepted.
  EXPECT_THAT(leftovers(fs::path(root) / "files"), ElementsAre("p0001.grf"));

  auto usage = run({"grf", "only-one-arg"});
  ASSERT_FALSE(usage);
  // A wrong number of words carries ErrUsage, which lets a caller tell a mistyped command from a
  // failed one.
  EXPECT_TRUE(base::Is(usage.error(), mkpatch::ErrUsage));
}

// Every command refuses a name players' launchers would refuse or leave out, so that the owner
// hears of it when publishing: a name Windows would not keep as written, and one that would
// reach a file the launchers keep, by any spelling.
TEST_F(MkPatch, EveryCommandRefusesWhatTheLaunchersRefuse) {
  const std::string root = (dir / "root").string();
  const std::string m = root + "/manifest.json";
  ASSERT_TRUE(run({"patch", root, make("p1", {{"data/x.txt", "one"}}), "-id", "1"}));
  // Sets a game executable other than the default. The deletion cases below then show that both
  // bin/Game.exe, in any case or slash style, and the default Ragnarok.exe are protected.
  ASSERT_TRUE(run({"manifest", m, "client", "-game-exe", "bin/Game.exe"}));
  const std::string before = platform::ReadFile(m).value();
  const std::string plain = make("plain", {{"System/a.lua", "a"}});

  // Archives made elsewhere, holding names the folder-based commands could not be given.
  fs::create_directories(dir / "root" / "files");
  const std::string hostileGRF = (dir / "root" / "files" / "hostile.grf").string();
  // Writes the names as given, so the archive really holds .\.\DATA.INI, which must be recognised
  // as DATA.INI.
  grf::testing::WriteGRF(hostileGRF, {{"System\\a.lua", "a"}, {".\\.\\DATA.INI", "x"}});
  const std::string hostileZip = (dir / "root" / "files" / "hostile.zip").string();
  {
    int err = 0;
    zip_t* z = zip_open(hostileZip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const char* name : {"ragnarok.exe", "././local.grf"}) {
      // The final 0 tells libzip not to free the buffer. It is read only in zip_close, which a
      // string literal outlives.
      zip_source_t* src = zip_source_buffer(z, "x", 1, 0);
      ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8), 0);
    }
    // libzip writes the file here, so a failure to create the archive shows up at this call.
    ASSERT_EQ(zip_close(z), 0);
  }

  // The make calls run while the table is built, so all sources exist before the first command.
  // Rows sharing id 2 do not disturb each other, since none of them may succeed.
  struct Case {
    std::vector<std::string> args;
    const char* want;  // a part of the refusal
  } cases[] = {
      {{"grf", make("g1", {{"CON.txt", "x"}}), (dir / "g1.grf").string()}, "is a device"},
      {{"grf", make("g2", {{"sub/p.lua.", "x"}}), (dir / "g2.grf").string()}, "ending in a dot"},
      {{"grf", make("g3", {{"DATA.INI", "x"}}), (dir / "g3.grf").string()},
       "\"DATA.INI\" is the game's list of archives, which players' launchers never replace"},
      {{"zip", make("z1", {{"ragnarok.exe", "x"}, {"LOCAL.GRF", "x"}}), (dir / "z1.zip").string()},
       "the full client ships LOCAL.GRF, the archive the launcher writes the patches into"},
      {{"zip", make("z2", {{"NUL.grf", "x"}}), (dir / "z2.zip").string()}, "is a device"},
      {{"patch", root, plain, "-id", "2", "-delete", "././data.grf"},
       "-delete \"././data.grf\": one of the game's archives, which players' launchers never "
       "delete"},
      {{"patch", root, plain, "-id", "2", "-delete", ".\\BIN\\game.exe"}, "the game's executable"},
      {{"patch", root, plain, "-id", "2", "-delete", "Ragnarok.exe"}, "the game's executable"},
      {{"patch", root, plain, "-id", "2", "-file", "CON.grf"}, "is a device"},
      {{"patch", root, make("p2", {{"./zorvaro-launcher.ini", "x"}}), "-id", "2"},
       "one of the launcher's own files"},
      {{"base", root, make("b1", {{"ragnarok.exe", "x"}, {"odata.grf", "x"}})},
       "the full client ships odata.grf"},
      {{"base", root, plain, "-file", "DATA.INI"}, "the game's list of archives"},
      {{"manifest", m, "patch", "-id", "2", "-file", hostileGRF}, "the game's list of archives"},
      {{"manifest", m, "patch", "-id", "2", "-file", root + "/files/p0001.grf", "-delete",
        "./local.grf"},
       "the archive the launcher merges patches into"},
      {{"manifest", m, "base", "-file", hostileZip}, "the full client ships local.grf"},
      {{"manifest", m, "client", "-game-exe", "data.grf"}, "-game-exe \"data.grf\""},
      {{"manifest", m, "client", "-game-exe", "CON.exe"}, "-game-exe \"CON.exe\""},
      {{"publish", root, "patch", plain, "-id", "2", "-delete", "./DATA.INI"},
       "the game's list of archives"},
      {{"publish", root, "patch", plain, "-id", "2", "-file", "data.grf"},
       "one of the game's archives"},
      {{"publish", root, "patch", hostileGRF, "-id", "2"}, "the game's list of archives"},
      {{"publish", root, "base", hostileZip}, "local.grf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto st = run(c.args);
    ASSERT_FALSE(st);
    // Checks the reason and not just the failure, since a command could also fail for something
    // unrelated to the name.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
  EXPECT_EQ(platform::ReadFile(m).value(), before);
  // The two hostile archives were put there by the test itself; a staging file left by publish
  // would be listed beside them.
  EXPECT_THAT(leftovers(fs::path(root) / "files"),
              ElementsAre("hostile.grf", "hostile.zip", "p0001.grf"));
}

// mkpatch speaks the launcher's option grammar, with positional words anywhere.
TEST(MkPatchCommandLine, OptionsAndWordsInAnyOrder) {
  // Parsing starts at index 1, after the command word. One or two dashes mean the same, -name
  // takes -x- as its value despite the dash, and the bare -- makes -last a plain word.
  auto p = mkpatch::ParseCommandLine({"patch", "-id=3", "root", "--name", "-x-", "folder",
                                      "-delete", "a", "-init", "-delete=b", "--", "-last"},
                                     1, {"-id", "-name", "-delete"}, {"-init", "-dry-run"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_THAT(p->pos, ElementsAre("root", "folder", "-last"));
  EXPECT_EQ(p->opt, (std::map<std::string, std::string>{{"-id", "3"}, {"-name", "-x-"}}));
  // Repeated -delete values are collected in order, apart from opt, which holds one value per
  // name.
  EXPECT_THAT(p->deletes, ElementsAre("a", "b"));
  // -dry-run is allowed but was not given, so it must not appear.
  EXPECT_EQ(p->flags, (std::set<std::string>{"-init"}));

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"patch", "-nope", "1"}, "flag provided but not defined: -nope"},
      {{"patch", "root", "-id"}, "flag needs an argument: -id"},
      {{"patch", "-init=maybe"}, "invalid boolean value \"maybe\" for -init: parse error"},
      {{"patch", "-h"}, "unknown option \"-h\""},
  };
  // The messages are compared whole, so changing their wording in the parser means changing this
  // table.
  for (const auto& b : bad) {
    auto r = mkpatch::ParseCommandLine(b.args, 1, {"-id"}, {"-init"});
    ASSERT_FALSE(r) << testing::PrintToString(b.args);
    EXPECT_EQ(r.error().Message(), b.message);
    EXPECT_TRUE(base::Is(r.error(), mkpatch::ErrUsage));
  }
}

TEST(MkPatchHash, KnownDigest) {
  testutil::TempDir dir("mkpatch-hash");
  const std::string p = dir / "abc";
  ASSERT_TRUE(platform::WriteFile(p, "abc"));
  // The published SHA-256 of the three bytes abc, in lower-case hex. Other tests compare the
  // manifest with HashFile itself, so a wrong hash would pass there; this fixed value catches it.
  EXPECT_EQ(mkpatch::HashFile(p).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
