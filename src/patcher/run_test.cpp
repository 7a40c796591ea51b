/*
 * Exercises the patcher from its progress arithmetic, manifest name checks and ZIP unpacking up to
 * whole runs against a local HTTP server. The RunTest fixture publishes a small client and three
 * patches, builds the matching manifest in memory and hands both to patcher::Run. Its tests then
 * bend one thing beforehand, such as a checksum, a size, the state file or the free space, and
 * look at what is left: the folder, the state file, the reports and the server's request list.
 * Folder, server and client live as long as one test, so a second run() in a test continues from
 * what the first one left.
 */
#include "patcher/run.h"
#include "patcher/unzip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "http/http.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "patcher/docdecode.h"
#include "patcher/rate.h"
#include "patcher/run_testutil.h"
#include "platform/platform.h"
#include "patcher/internal.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::ReadAll;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestConfig;
using testing::WriteAll;
using testing::WriteGRFBytes;
using testing::WriteZip;
using testing::ZDir;
using testing::ZFile;

// Percent rounds to the nearest whole number with halves going up: 0.995 is 99.5 percent and shows
// 100, 0.005 is 0.5 and shows 1, while 0.004999 still shows 0.
TEST(Progress, Percent) {
  struct Case {
    double f;
    int want;
  } cases[] = {{0.994, 99}, {0.995, 100}, {0.005, 1}, {0.004999, 0}, {0, 0}, {1, 100}};
  for (const auto& c : cases) {
    Progress p;
    p.Fraction = c.f;
    EXPECT_EQ(p.Percent(), c.want) << c.f;
  }
}

// A full client weighs its archive size twice, for download and verify, plus its unpacked size:
// 100 + 100 + 300 = 500. A patch weighs its size twice, for download and apply: 50 + 50 = 100.
// Verifying a patch moves nothing, so its verify and apply reports both stand at 500 + 50 = 550.
TEST(Progress, FractionAcrossAFullClientAndAPatch) {
  Plan plan;
  BaseStep b;
  b.Base.Size = 100;
  b.Base.Unpacked = 300;
  PatchStep p;
  p.Patch.Size = 50;
  const Step base = b, patch = p;
  plan.Steps = {base, patch};
  plan.Work = 600;
  struct Case {
    // The rows hold references, so base and patch must be named variables that outlive the table.
    const Step& step;
    int64_t before;
    Phase phase;
    int64_t done, total;
    int64_t want600;  // expected fraction times 600
  } cases[] = {
      {base, 0, Phase::kDownload, 0, 100, 0},
      {base, 0, Phase::kDownload, 50, 100, 50},
      {base, 0, Phase::kVerify, 50, 100, 150},
      {base, 0, Phase::kExtract, 100, 300, 300},
      {base, 0, Phase::kExtract, 300, 300, 500},
      {base, 0, Phase::kDone, 0, 0, 500},
      {patch, 500, Phase::kDownload, 25, 50, 525},
      {patch, 500, Phase::kVerify, 0, 0, 550},
      {patch, 500, Phase::kApply, 0, 0, 550},
      {patch, 500, Phase::kDone, 0, 0, 600},
      // A server sending more than announced does not push the bar past the end.
      {patch, 500, Phase::kDownload, 500, 50, 600},
  };
  // The last row has 500 bytes done of 50 announced: 500 + 500 = 1000 is held at the plan's total
  // of 600, not at the 550 where the download share ends.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(stepFraction(plan, c.step, c.before, c.phase, c.done, c.total),
                     c.want600 / 600.0)
        << KindOf(c.step) << " " << ToString(c.phase) << " " << c.done << "/" << c.total;
  }
  // A plan without work counts as finished; the fraction would otherwise be a division by zero.
  plan.Work = 0;
  EXPECT_EQ(stepFraction(plan, base, 0, Phase::kDownload, 0, 0), 1.0);
}

// A manifest's file names are checked once, as it is read; the run then only joins them.
TEST(ManifestFileNames, RefusedOutsideTheFolderWhenTheManifestIsRead) {
  for (const char* bad :
       {"../x.grf", "a/../../x.grf", "..\\x.grf", "/etc/x", "\\x.grf", "C:/x.grf", "c:x.grf"}) {
    // A patch record sits in a list and the full client's record stands alone, so each bad name is
    // tried in both shapes.
    for (const char* where : {"patches", "base"}) {
      base::Json rec{{"file", bad}};
      base::Json doc{{where, std::string(where) == "base" ? rec : base::Json::array({rec})}};
      auto m = DecodeManifest(doc.dump(), 1 << 20);
      ASSERT_FALSE(m) << bad;
      // Only the end of the message is compared, which leaves room for whatever context the
      // decoder puts in front.
      EXPECT_TRUE(m.error().Message().ends_with("the manifest names the file " + base::Quote(bad) +
                                                ", which would lie outside the client folder"))
          << m.error().Message();
    }
  }
  // A name Windows would write as another one: "data.grf." is the player's data.grf there.
  for (const auto& [bad, why] : std::vector<std::pair<std::string, std::string>>{
           {"data.grf.",
            "a name ending in a dot or a space, which Windows would write as \"data.grf\""},
           {"patches/NUL.grf", "\"NUL.grf\" is a device on Windows"},
           {"System /x.txt",
            "a name ending in a dot or a space, which Windows would write as \"System/x.txt\""}}) {
    // The braces nest as JSON: the inner pair becomes an object, and the pair of braces around it
    // makes the one-element list of patches.
    auto r = DecodeManifest(base::Json{{"patches", {{{"file", bad}}}}}.dump(), 1 << 20);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().ends_with("the manifest names the file " + base::Quote(bad) +
                                              ": " + why))
        << r.error().Message();
    // The same name as a deletion, in the applier's words.
    r = DecodeManifest(base::Json{{"patches", {{{"file", "p.grf"}, {"deletes", {bad}}}}}}.dump(),
                       1 << 20);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().ends_with("unsafe path in patch: " + base::Quote(bad) + " (" +
                                              why + ")"))
        << r.error().Message();
  }
  // Accepted names come out in one form: a leading "./" is dropped and a backslash becomes a
  // slash, so "sub\p.grf" ends up as /c/sub/p.grf. Two dots inside a name are left as they are.
  struct Case {
    const char* name;
    const char* path;
  } ok[] = {{"p1.grf", "/c/p1.grf"},
            {"patches/p1.grf", "/c/patches/p1.grf"},
            {"a..b.grf", "/c/a..b.grf"},
            {"./p.grf", "/c/p.grf"},
            {"sub\\p.grf", "/c/sub/p.grf"}};
  for (const auto& c : ok) {
    auto m = DecodeManifest(base::Json{{"patches", {{{"file", c.name}}}}}.dump(), 1 << 20);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    ASSERT_TRUE(m->Patches[0].File) << c.name;
    EXPECT_EQ(base::Join("/c", *m->Patches[0].File), c.path);
  }
  // Deletions go through the same rule, with the applier's words.
  auto m =
      DecodeManifest(R"({"patches":[{"file":"p.grf","deletes":["ok.txt","../x.dll"]}]})", 1 << 20);
  // The first deletion, ok.txt, is fine and the second is not, so the check has to go on past the
  // first entry of the list.
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().ends_with("unsafe path in patch: \"../x.dll\""))
      << m.error().Message();
}

// Names are compared without regard to case and after "./" steps are dropped. The folder still
// counts: patches/data.grf and a top-level game.exe are allowed, because the protected files are
// data.grf at the top and bin/game.exe. The launcher's state file is refused even under patches/.
TEST(CheckDownloadName, NeverOverAFileTheGameOrTheLauncherUses) {
  TempDir d;
  // sdata.grf is protected only through this list, so the check has to read DATA.INI from the
  // client folder; the file's upper-case name and CRLF line ends are part of the case.
  WriteAll(d.path + "/DATA.INI", "[Data]\r\n1=local.grf\r\n2=sdata.grf\r\n3=data.grf\r\n");
  struct Case {
    const char* file;
    bool refused;
  } cases[] = {
      {"data.grf", true},
      {"LOCAL.GRF", true},
      {"odata.grf", true},
      {"sdata.grf", true},  // listed in DATA.INI
      {"DATA.INI", true},
      {"bin/Game.exe", true},
      {"./bin/game.exe", true},
      {"ZorvaRO-Launcher", true},
      {"ZorvaRO-Launcher.ini", true},
      {"patches/ZorvaRO-Launcher.state.json", true},
      // Windows' short names reach the same files.
      {"ZORVAR~1.EXE", true},
      {"SDATA_~1.GRF", false},  // sdata.grf is an 8.3 name already: it has no other
      {"BIN/GAME~1.EXE", false},
      {"././data.grf", true},
      {".\\.\\DATA.INI", true},
      {"./././local.grf", true},
      {"p1.grf", false},
      {"patches/data.grf", false},
      {"full.zip", false},
      {"game.exe", false},
  };
  for (const auto& c : cases) {
    auto rel = base::RelPath::Parse(c.file);
    // The name has to parse first, so that a refusal below comes from checkDownloadName and not
    // from the rule about leaving the folder.
    ASSERT_TRUE(rel) << c.file;
    auto st = detail::checkDownloadName(d.path, rel, "bin/game.exe");
    EXPECT_EQ(!st, c.refused) << c.file;
    if (!st) {
      EXPECT_TRUE(st.error().Message().starts_with(
          "the manifest names the file " + base::Quote(rel->str()) +
          " for a download, which would replace a file the game or the launcher needs ("))
          << st.error().Message();
    }
  }
  // A game executable with a long name has a short one too, which reaches the same file.
  const auto shortName = base::RelPath::Parse("RAGEXE~1.EXE");
  EXPECT_FALSE(detail::checkDownloadName(d.path, shortName, "Ragexe 2020.exe"));
  // ragexe.exe already fits the 8.3 form, so Windows gives it no "~1" name and RAGEXE~1.EXE would
  // be a different file.
  EXPECT_TRUE(detail::checkDownloadName(d.path, shortName, "ragexe.exe"));
}

// ---- extractZip

TEST(ExtractZip, UnpacksFoldersFilesAndTimes) {
  TempDir d;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern moves on by one with each 4096-byte block: byte 0 is 0 and byte 4096 is 28672 + 1,
  // which is 1 modulo 256. A neighbouring block written twice or in the wrong place therefore
  // shows up in the comparison. The odd 17 bytes at the end make the last read a short one.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteZip(d.path + "/a.zip",
           {ZDir("empty/"), ZFile("data\\sub\\f.txt", "backslashed", 1600000000),
            ZFile("game.exe", big), ZFile("nested/deeper/x.bin", "", 1500000000)});
  std::vector<int64_t> calls;
  ASSERT_TRUE(
      extractZip(d.path + "/a.zip", d.path + "/out", [&](int64_t n) { calls.push_back(n); }));
  EXPECT_TRUE(fs::is_directory(d.path + "/out/empty"));
  EXPECT_EQ(ReadAll(d.path + "/out/data/sub/f.txt"), "backslashed");
  EXPECT_EQ(ReadAll(d.path + "/out/game.exe"), big);
  EXPECT_TRUE(fs::exists(d.path + "/out/nested/deeper/x.bin"));
  // Both times are even because the DOS time in a ZIP entry counts in steps of two seconds.
  EXPECT_EQ(testutil::ModTime(d.path + "/out/data/sub/f.txt"), 1600000000);
  EXPECT_EQ(testutil::ModTime(d.path + "/out/nested/deeper/x.bin"), 1500000000);
  ASSERT_FALSE(calls.empty());
  // Progress counts unpacked bytes over the whole archive: the big file plus the 11 bytes of
  // "backslashed". The folder and the empty file add nothing, and the last call carries the full
  // total.
  EXPECT_EQ(calls.back(), int64_t(big.size() + 11));
}

TEST(ExtractZip, ReportsAboutEvery8MiB) {
  TempDir d;
  std::string five(5 << 20, 'z');
  WriteZip(d.path + "/a.zip", {ZFile("a", five), ZFile("b", five), ZFile("c", five)});
  std::vector<int64_t> calls;
  ASSERT_TRUE(extractZip(d.path + "/a.zip", d.path, [&](int64_t n) { calls.push_back(n); }));
  // The count runs on across entries: 8 MiB is reached 3 MiB into the second file, and the next
  // report is the final 15 MiB. The end of an entry alone, at 5 or 10 MiB, brings no report.
  EXPECT_EQ(calls, (std::vector<int64_t>{8 << 20, 15 << 20}));
}

// Two dots inside a name are an ordinary name; only a whole ".." step leaves the folder.
TEST(ExtractZip, DotsInsideANameAreNotSteps) {
  TempDir d;
  WriteZip(d.path + "/a.zip",
           {ZFile("readme..txt", "r"), ZFile("data/a..b.bmp", "b"), ZFile("..hidden", "h")});
  // The progress callback may be null, for callers that show nothing.
  auto st = extractZip(d.path + "/a.zip", d.path + "/out", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadAll(d.path + "/out/readme..txt"), "r");
  EXPECT_EQ(ReadAll(d.path + "/out/data/a..b.bmp"), "b");
  EXPECT_EQ(ReadAll(d.path + "/out/..hidden"), "h");
}

TEST(ExtractZip, RefusesUnsafeNames) {
  // A ".." step is refused wherever it would lead: "data/../x" and "a/./../x" would still land
  // inside the folder. Both slash directions count as separators, so "sub\..\..\x" is caught on
  // every platform.
  for (const char* bad :
       {"data/../x", "C:/x", "/x", "\\x", "..\\x", "sub\\..\\..\\x", "a/./../x"}) {
    TempDir d;
    WriteZip(d.path + "/a.zip", {ZFile("first.txt", "1"), ZFile(bad, "evil")});
    auto st = extractZip(d.path + "/a.zip", d.path + "/out", nullptr);
    ASSERT_FALSE(st) << bad;
    // The message quotes the name as the archive stores it, backslashes included, whereas an error
    // while unpacking an entry uses forward slashes.
    EXPECT_EQ(st.error().Message(), "unsafe path in archive: " + base::Quote(bad));
    // Every name is looked at before the first file is written.
    EXPECT_FALSE(fs::exists(d.path + "/out/first.txt"));
    // This is where "..\x" and "sub\..\..\x" would land if they were followed from the out folder.
    EXPECT_FALSE(fs::exists(d.path + "/x"));
  }
}

TEST(ExtractZip, DamagedEntryNamesTheEntry) {
  TempDir d;
  std::string content;
  // The largest product, 49999 * 7919, is about 396 million and fits an int. The digits run to
  // well over 100,000 bytes, so even compressed they reach past the range garbled below.
  for (int i = 0; i < 50000; i++) content += std::to_string(i * 7919 % 10007);
  WriteZip(d.path + "/a.zip", {ZFile("dir\\victim.bin", content)});
  std::string zip = ReadAll(d.path + "/a.zip");
  // Garble the entry's data after its 30-byte local header and 14-byte name.
  for (size_t i = 30 + 14 + 100; i < 30 + 14 + 140; i++) zip[i] = static_cast<char>(zip[i] ^ 0x5a);
  // The bytes were changed in place, so the archive keeps its length and the directory at its end.
  // It still opens, and the failure comes from reading the entry, which is why the message can
  // name it.
  WriteAll(d.path + "/a.zip", zip);
  auto st = extractZip(d.path + "/a.zip", d.path + "/out", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "dir/victim.bin: ")) << st.error().Message();

  auto missing = extractZip(d.path + "/none.zip", d.path + "/out", nullptr);
  ASSERT_FALSE(missing);
}

// ---- Run against a patch server on 127.0.0.1

// A published client: a full client (game.exe, data.grf, a loose file) whose Through is 1, and
// patches 1 to 3 as GRF archives.
class RunTest : public ::testing::Test {
 protected:
  // The client is built from config(), which reads dir and srv; members are initialised in the
  // order they are declared, so both have to stand before client in the class. The body then
  // builds the full client in a scratch folder, which is gone once its bytes are published.
  RunTest() : client(config(), http::NewCurlTransport(), nullptr) {
    TempDir work("run_fixture");
    testing::WriteGRF(work.path + "/data.grf", {{"data\\a.txt", "base a"}});
    WriteZip(work.path + "/full.zip", {ZFile("game.exe", "MZ game", 1600000000),
                                       ZFile("data.grf", ReadAll(work.path + "/data.grf")),
                                       ZFile("System\\iteminfo.lub", "v0", 1600000000)});
    std::string zip = ReadAll(work.path + "/full.zip");
    put("files/full.zip", zip);
    m.GameExe = base::RelPath::Parse("game.exe");
    m.Base.emplace();
    m.Base->File = base::RelPath::Parse("full.zip");
    m.Base->SHA256 = Sha256Hex(zip);
    m.Base->Size = int64_t(zip.size());
    // The unpacked size is the sum of the three files: 7 bytes of "MZ game", the archive data.grf,
    // and 2 bytes of "v0". The disk space test depends on this being exact.
    m.Base->Unpacked = 7 + int64_t(ReadAll(work.path + "/data.grf").size()) + 2;
    // Patch 1 counts as contained in the full client, so after a fresh install only patches 2 and
    // 3 are due.
    m.Base->Through = 1;
    // Patches go in by rising ID, so m.Patches[1] is patch 2 and m.Patches[2] is patch 3 in the
    // tests below. iteminfo.lub is in both of the first two, which tells how far a run got: v0, v1
    // or v2.
    addPatch(1, {{"System\\iteminfo.lub", "v1"}});
    addPatch(2, {{"data\\b.txt", "from patch 2"}, {"System\\iteminfo.lub", "v2"}});
    addPatch(3, {{"data\\a.txt", "patched a"}, {"readme.txt", "hello"}});
  }
  void addPatch(int id, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string grf = WriteGRFBytes(files);
    Patch p;
    p.ID = id;
    p.Name = "Patch " + std::to_string(id);
    // The manifest holds the bare name p1.grf, while the server has it under files/, the path that
    // shows up in the request list.
    p.File = base::RelPath::Parse("p" + std::to_string(id) + ".grf");
    p.SHA256 = Sha256Hex(grf);
    p.Size = int64_t(grf.size());
    put("files/" + p.File->str(), grf);
    m.Patches.push_back(p);
  }
  // Publishes a file on the patch server, keeping a copy for mirrors.
  void put(const std::string& name, const std::string& body) {
    srv.Put(name, body);
    published[name] = body;
  }
  // The client folder under dir, on a volume with the free space freeSpace tells.
  Config config() {
    Config c = TestConfig(dir.path + "/client", srv.URL());
    // The lambda looks freeSpace up at each call, so a test can replace it after the client has
    // been built.
    c.DiskFree = [this](const std::string& d) { return freeSpace(d); };
    return c;
  }
  std::string state() { return ReadAll(dir.path + "/client/ZorvaRO-Launcher.state.json"); }
  // Clears the reports and the result first, so that a test with several runs sees only the
  // latest. The manifest is passed as it stands in m, so a test changes a run by editing m; reset
  // asks for the repair.
  base::Status run(bool reset = false) {
    reports.clear();
    res = {};
    return patcher::Run(
        client, base::Context(), reset, [&](const Progress& p) { reports.push_back(p); }, m, &res);
  }
  // Looks a file up in local.grf by its normalised key, so "data/b.txt" and "data\b.txt" find the
  // same entry. A failure comes back as text instead of content, and the caller's comparison then
  // prints the cause.
  std::string patchArchive(const std::string& name) {
    auto a = grf::Open(dir.path + "/client/local.grf");
    if (!a) return "open: " + a.error().Message();
    for (const auto& e : a->Entries()) {
      if (grf::Key(e.Name) == grf::Key(name)) return a->Read(e).value_or("read failed");
    }
    return "missing";
  }

  // The order matters for the end too: members are destroyed in reverse, so the client and its
  // kept connections go before the server, and the server before the folder.
  TempDir dir;
  FileServer srv;
  std::map<std::string, std::string> published;
  Manifest m;
  std::function<base::Result<uint64_t>(const std::string&)> freeSpace = &platform::DiskFree;
  Client client;
  std::vector<Progress> reports;
  RunResult res;
};

TEST_F(RunTest, FullClientThenPatchesAboveThrough) {
  ASSERT_TRUE(run());
  EXPECT_EQ(res.patches, 2);
  EXPECT_TRUE(res.base);
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  const std::string c = dir.path + "/client";
  EXPECT_EQ(ReadAll(c + "/game.exe"), "MZ game");
  EXPECT_EQ(ReadAll(c + "/System/iteminfo.lub"), "v2");  // patch 1 was covered by the full client
  EXPECT_EQ(ReadAll(c + "/readme.txt"), "hello");
  EXPECT_EQ(patchArchive("data/a.txt"), "patched a");
  EXPECT_EQ(patchArchive("data/b.txt"), "from patch 2");
  for (const char* gone : {"full.zip", "p2.grf", "p3.grf", "full.zip.part"})
    EXPECT_FALSE(fs::exists(c + "/" + gone)) << gone;
  // p1.grf is never asked for: the full client's Through is 1, so patch 1 drops out before any
  // download.
  EXPECT_EQ(srv.Requests(),
            (std::vector<std::string>{"files/full.zip", "files/p2.grf", "files/p3.grf"}));

  // Reports: every step numbered 1..3 of 3, the fraction never goes back, and the last report.
  ASSERT_FALSE(reports.empty());
  double last = 0;
  for (const auto& p : reports) {
    EXPECT_GE(p.Fraction, last) << p.Message;
    last = p.Fraction;
  }
  const Progress& end = reports.back();
  EXPECT_EQ(end.Message, "All 3 step(s) installed.");
  EXPECT_EQ(end.Index, 3);
  EXPECT_EQ(end.Total, 3);
  EXPECT_EQ(end.Phase, Phase::kDone);
  // The closing report belongs to the run and not to a step, hence the empty kind and the missing
  // patch.
  EXPECT_EQ(end.Kind, "");
  EXPECT_FALSE(end.Patch);
  EXPECT_EQ(end.Fraction, 1);
  std::vector<std::string> phases;
  for (const auto& p : reports) {
    const std::string kp = p.Kind + "/" + std::string(ToString(p.Phase));
    // Repeated reports of one phase collapse into one entry. The next patch may already be
    // downloading while the current one is applied, yet its reports have to wait, or the phases of
    // two patches would mix here.
    if (phases.empty() || phases.back() != kp) phases.push_back(kp);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "base/download", "base/verify", "base/extract", "base/done",
                        "patch/download", "patch/verify", "patch/apply", "patch/done",
                        "patch/download", "patch/verify", "patch/apply", "patch/done", "/done"}));
  auto named = std::find_if(reports.begin(), reports.end(),
                            [](const Progress& p) { return p.Phase == Phase::kApply; });
  ASSERT_NE(named, reports.end());
  EXPECT_EQ(named->Message, "Installing Patch 2");
  EXPECT_EQ(named->Name, "Patch 2");
  // Index counts steps and ID is the manifest's number. They agree here only because the full
  // client is step 1 and patch 1 is left out.
  EXPECT_EQ(named->Index, 2);
  ASSERT_TRUE(named->Patch);
  EXPECT_EQ(named->Patch->ID, 2);

  // Up to date now: one report, nothing fetched.
  ASSERT_TRUE(run());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Message, "Client is up to date.");
  EXPECT_EQ(reports[0].Fraction, 1);
  EXPECT_EQ(reports[0].Index, 0);
  EXPECT_EQ(reports[0].Total, 0);
  EXPECT_EQ(srv.Requests().size(), 3u);
}

// The manifest's mirrors serve the run's files, tried from the run's start (here the first):
// one that refuses connections is named once and skipped, a patch with one byte changed is
// fetched again from the next one, and the patch server serves nothing while a mirror works.
TEST_F(RunTest, FilesComeFromMirrorsAndTheChecksumDecides) {
  FileServer corrupt, good;
  std::string refusing;  // where nothing listens any more: connections are refused
  {
    testutil::TestServer gone;
    gone.Start();
    // The URL is taken while the server still runs, and the port closes at the end of the block,
    // so a connection to it is refused at once instead of timing out.
    refusing = gone.URL("/");
  }
  for (const auto& [name, body] : published) {
    good.Put(name, body);
    std::string copy = body;
    // One flipped bit leaves the size unchanged, so only the checksum can tell this copy from the
    // good one.
    if (name == "files/p2.grf") copy[copy.size() / 2] ^= 1;
    corrupt.Put(name, copy);
  }
  m.Mirrors = {refusing, corrupt.URL(), good.URL()};
  Sources src(srv.URL(), m.Mirrors, 0);
  // Its own client, gone before the mirrors, so that no kept connection holds them up.
  Client c(config(), http::NewCurlTransport(), nullptr);
  // Run gets the source list from outside here, so that its order can be read after the run.
  auto st = patcher::Run(
      c, base::Context(), false, [&](const Progress& p) { reports.push_back(p); }, m, &res, &src);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res.patches, 2);
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  EXPECT_EQ(patchArchive("data/b.txt"), "from patch 2");

  std::vector<std::string> notes;
  for (const auto& p : reports) {
    if (p.Message.find(" failed (") != std::string::npos)
      notes.push_back(p.Kind + ": " + p.Message);
  }
  // Three files are fetched but there are only two notes: a mirror that failed is dropped for the
  // rest of the run and not tried again for the next file.
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_TRUE(notes[0].starts_with("base: download full.zip: mirror " + refusing + " failed ("))
      << notes[0];
  EXPECT_EQ(notes[1], "patch: download p2.grf: mirror " + corrupt.URL() +
                          " failed (the file does not match its checksum); trying the next source");
  EXPECT_EQ(corrupt.Requests(), (std::vector<std::string>{"files/full.zip", "files/p2.grf"}));
  EXPECT_EQ(good.Requests(), (std::vector<std::string>{"files/p2.grf", "files/p3.grf"}));
  EXPECT_TRUE(srv.Requests().empty());
  // Both failed mirrors are gone from the list, and the patch server stays last as the fallback.
  EXPECT_EQ(src.Order(), (std::vector<std::string>{good.URL(), srv.URL()}));
}

TEST_F(RunTest, AManifestWithoutUnpackedStillInstallsTheFullClient) {
  // `unpacked` is optional in the manifest; the free space bounds the unpacking instead.
  m.Base->Unpacked = 0;
  ASSERT_TRUE(run());
  EXPECT_TRUE(res.base);
  EXPECT_EQ(ReadAll(dir.path + "/client/game.exe"), "MZ game");
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
}

TEST_F(RunTest, UpToDateRunStillClosesTheRun) {
  WriteAll(dir.path + "/client/game.exe", "MZ");
  // The state says the full client is in but no patch is applied.
  ASSERT_TRUE(WriteState(client.Config().Dir, State{0, "full.zip", ""}));
  m.Base->Through = 3;  // the full client covers every patch
  ASSERT_TRUE(run());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Message, "Client is up to date.");
  EXPECT_EQ(res.patches, 0);
  EXPECT_FALSE(res.base);
  // Nothing was installed, yet the number moves from 0 to 3: the recorded full client covers
  // patches 1 to 3, and the run writes that down before it ends.
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(RunTest, PatchChecksumMismatch) {
  WriteAll(dir.path + "/client/game.exe", "MZ");
  // With game.exe in place and no unpacking under way, the run leaves the full client alone and
  // starts above the state's number, here with patch 2.
  ASSERT_TRUE(WriteState(client.Config().Dir, State{1, "", ""}));
  m.Patches[1].SHA256 = Sha256Hex("not the file");
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "p2.grf is corrupt (checksum mismatch); try again");
  EXPECT_FALSE(fs::exists(dir.path + "/client/p2.grf"));
  // The number stays at 1, so patch 2 is still due for the next run; the bad file is deleted and
  // cannot be taken for a finished download.
  EXPECT_EQ(state(), R"({"applied":1})");
}

TEST_F(RunTest, SecondOfThreePatchesFailsToApply) {
  WriteAll(dir.path + "/client/game.exe", "MZ");
  ASSERT_TRUE(WriteState(client.Config().Dir, State{0, "", ""}));
  srv.Put("files/p2.grf", "this is not a GRF archive");
  // Checksum and size (25 bytes) match the bogus file, so it passes the download check and the
  // failure has to come from applying it.
  m.Patches[1].SHA256 = Sha256Hex("this is not a GRF archive");
  m.Patches[1].Size = 25;
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "apply p2.grf: ")) << st.error().Message();
  EXPECT_EQ(res.patches, 1);
  EXPECT_FALSE(res.base);
  // Patch 1 was recorded before patch 2 was tried, so what succeeded is kept when a later step
  // fails.
  EXPECT_EQ(state(), R"({"applied":1})");
  EXPECT_FALSE(fs::exists(dir.path + "/client/p2.grf"));
  // p3.grf may have been downloading while patch 2 was applied; a failed run must not leave it
  // behind.
  EXPECT_FALSE(fs::exists(dir.path + "/client/p3.grf"));
}

TEST_F(RunTest, TwoPatchesUnderOneFileNameAreFetchedOneAfterTheOther) {
  // The next patch downloads while the current one is applied; a later patch under the same
  // name waits until the first is applied and removed.
  WriteAll(dir.path + "/client/game.exe", "MZ");
  ASSERT_TRUE(WriteState(client.Config().Dir, State{1, "", ""}));
  // Patch 3 now names the same file, checksum and size as patch 2, so both downloads are valid and
  // would write to the same path if they overlapped.
  m.Patches[2].File = m.Patches[1].File;
  m.Patches[2].SHA256 = m.Patches[1].SHA256;
  m.Patches[2].Size = m.Patches[1].Size;
  ASSERT_TRUE(run());
  EXPECT_EQ(res.patches, 2);
  EXPECT_EQ(state(), R"({"applied":3})");
  EXPECT_EQ(patchArchive("data/b.txt"), "from patch 2");
  EXPECT_EQ(srv.Requests(), (std::vector<std::string>{"files/p2.grf", "files/p2.grf"}));
  EXPECT_FALSE(fs::exists(dir.path + "/client/p2.grf"));
}

TEST_F(RunTest, FullClientChecksumMismatchDeletesTheArchive) {
  m.Base->SHA256 = base::ToLower(Sha256Hex("other"));
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "full.zip is corrupt (checksum mismatch); try again");
  EXPECT_FALSE(fs::exists(dir.path + "/client/full.zip"));
  // The checksum is compared before unpacking, so nothing from a bad archive reaches the folder.
  EXPECT_FALSE(fs::exists(dir.path + "/client/game.exe"));
}

TEST_F(RunTest, DiskSpaceBoundary) {
  // The need is the archive, its unpacked files, twice the size of each patch due, and a fixed
  // margin. Patch 1 is left out because the full client covers it.
  const int64_t need =
      m.Base->Size + m.Base->Unpacked + 2 * (m.Patches[1].Size + m.Patches[2].Size) + kDiskMargin;
  freeSpace = [&](const std::string&) -> base::Result<uint64_t> { return uint64_t(need - 1); };
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not enough free disk space: this needs " + human(need) +
                                      ", only " + human(need - 1) + " is free");
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_FALSE(fs::exists(dir.path + "/client"));

  // Exactly the needed amount is enough; one byte less was refused above, before the client folder
  // was even created.
  freeSpace = [&](const std::string&) -> base::Result<uint64_t> { return uint64_t(need); };
  ASSERT_TRUE(run());

  // Unknown free space skips the check.
  freeSpace = [&](const std::string&) -> base::Result<uint64_t> { return base::Fail("unknown"); };
  // Here 0 means that the free space is unknown, not that the disk is full.
  EXPECT_EQ(detail::diskFree(client, "/"), 0);
}

TEST_F(RunTest, PatchWithoutAFileNameFailsBeforeAnythingIsFetched) {
  // A record the manifest gives no name: a name outside the folder never gets this far.
  m.Patches[2].File.reset();
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the manifest names the file \"\", which would lie outside the client folder");
  // The faulty record is the last step, yet neither the full client nor p2.grf was fetched: the
  // whole plan is checked before the first download.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(RunTest, ManifestFileOverThePlayersFilesFailsBeforeAnythingIsFetched) {
  for (const char* file : {"data.grf", "local.grf", "game.exe", "ZorvaRO-Launcher.ini"}) {
    SCOPED_TRACE(file);
    // These names parse, as they lie inside the folder, so only the check for protected files can
    // refuse them.
    m.Patches[2].File = base::RelPath::Parse(file);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().ends_with(")")) << st.error().Message();
    EXPECT_NE(
        st.error().Message().find("which would replace a file the game or the launcher needs ("),
        std::string::npos);
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_FALSE(fs::exists(dir.path + "/client/" + file));
  }
}

TEST_F(RunTest, HugeSizesSaturateInsteadOfWrapping) {
  // 2^63-1 and 2^62 summed would wrap to a negative need that any disk satisfies.
  m.Patches[1].Size = INT64_MAX;
  m.Patches[2].Size = int64_t(1) << 62;
  // 1 TiB free is far below a saturated need but above any negative one, so the refusal shows that
  // the sum did not wrap.
  freeSpace = [](const std::string&) -> base::Result<uint64_t> { return uint64_t(1) << 40; };
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("not enough free disk space: this needs "))
      << st.error().Message();
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(RunTest, RepairRebuildsAnArchiveThatCannotBeRead) {
  ASSERT_TRUE(run());
  WriteAll(dir.path + "/client/local.grf", "garbage that is no GRF archive at all..............");
  // The state already stands at 3, so a new patch is needed for the run to open local.grf at all.
  // Patch 4 reuses patch 3's record, which is why the error speaks of p3.grf.
  m.Patches.push_back(m.Patches[2]);
  m.Patches.back().ID = 4;
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "apply p3.grf: local.grf is damaged (not a GRF file); Verify & repair rebuilds it");
  // The repair starts again from the first patch and does not build on the unreadable archive, so
  // the contents of patches 2 and 3 both come back.
  ASSERT_TRUE(run(/*reset=*/true)) << "the repair";
  EXPECT_EQ(patchArchive("data\\b.txt"), "from patch 2");
  EXPECT_EQ(patchArchive("data\\a.txt"), "patched a");
}

TEST_F(RunTest, RepairReinstallsEveryPatchAndForgetsTheFullClient) {
  ASSERT_TRUE(run());
  ASSERT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  WriteAll(dir.path + "/client/System/iteminfo.lub", "damaged");
  ASSERT_TRUE(run(/*reset=*/true));
  // All three patches are applied, including patch 1: a repair starts from 0 and takes no account
  // of the full client's Through.
  EXPECT_EQ(res.patches, 3);
  EXPECT_FALSE(res.base);
  EXPECT_EQ(state(), R"({"applied":3})");
  EXPECT_EQ(ReadAll(dir.path + "/client/System/iteminfo.lub"), "v2");
}

TEST_F(RunTest, FolderLeftHalfUnpackedGetsTheFullClientAgain) {
  // A run stopped while unpacking: the game's executable is already there, the rest is not.
  WriteAll(dir.path + "/client/game.exe", "MZ game");
  WriteAll(dir.path + "/client/ZorvaRO-Launcher.state.json",
           R"({"applied":0,"unpacking":"full.zip"})");
  ASSERT_TRUE(run());
  // The unpacking mark outweighs the presence of game.exe, which alone would make the folder look
  // installed.
  EXPECT_TRUE(res.base);
  EXPECT_EQ(res.patches, 2);
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  EXPECT_EQ(ReadAll(dir.path + "/client/System/iteminfo.lub"), "v2");
  EXPECT_TRUE(fs::exists(dir.path + "/client/data.grf"));
}

TEST_F(RunTest, ReinstallStoppedWhileUnpackingStartsFromTheFullClientsNumber) {
  // A folder at patch 3 lost its game, and the reinstall was stopped while unpacking, with the
  // game's executable already back: the folder's files are the full client's (through patch 1)
  // whatever the state's old number says.
  const std::string c = dir.path + "/client";
  WriteAll(c + "/game.exe", "MZ game");
  WriteAll(c + "/System/iteminfo.lub", "v0");
  WriteAll(c + "/ZorvaRO-Launcher.state.json",
           R"({"applied":3,"base":"full.zip","unpacking":"full.zip"})");
  // Taken at its word, the number 3 would leave patches 2 and 3 out on top of freshly unpacked
  // files of patch 1's age. The run goes back to Through, 1, and applies both again.
  ASSERT_TRUE(run());
  EXPECT_TRUE(res.base);
  EXPECT_EQ(res.patches, 2);
  EXPECT_EQ(state(), R"({"applied":3,"base":"full.zip"})");
  EXPECT_EQ(ReadAll(c + "/System/iteminfo.lub"), "v2");
  EXPECT_EQ(patchArchive("data/b.txt"), "from patch 2");
  EXPECT_EQ(srv.Requests(),
            (std::vector<std::string>{"files/full.zip", "files/p2.grf", "files/p3.grf"}));
}

TEST(Progress, PayloadKeysInTheRecordsOrder) {
  Progress p;
  p.Kind = "patch";
  p.Phase = Phase::kExtract;
  const auto j = ToJSON(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are not in alphabetical order, so the JSON type has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "patch", "name", "index", "total", "phase",
                                            "done", "bytes", "fraction", "rate", "message"}));
  EXPECT_EQ(j["phase"], "extract");
  // A report without a patch still carries the key, with null, so the set of keys does not change
  // from report to report.
  EXPECT_TRUE(j["patch"].is_null());

  // The patch inside keeps its record's order too, with the Arabic texts where they belong.
  Patch patch;
  patch.ID = 4;
  patch.NameAr = "x";
  p.Patch = patch;
  keys.clear();
  // The result is kept in a variable because items() refers into it; on a temporary, the loop
  // below could read an object that is already gone.
  const auto withPatch = ToJSON(p);
  for (const auto& [k, v] : withPatch["patch"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "notes", "name_ar", "file", "sha256",
                                            "size", "files", "deletes", "created"}));
}

TEST_F(RunTest, ARunAndTheWindowsRequestsShareAtMostTwoConnections) {
  // A run alone: every request on one connection.
  ASSERT_TRUE(run());
  // The same connection carries the full client and both patches, though the next patch is fetched
  // while the current one is applied.
  EXPECT_EQ(srv.Connections(), 1u);

  // A repair run while the window fetches its state over and over, as it does while a run is
  // shown: the two take a connection each, and keep them.
  srv.Put("manifest.json", ToJSON(m).dump());
  srv.Put("news.json", "[]");
  srv.Put("status.json", R"({"online":true})");
  // Both variables are shared with the window thread, so they are atomic; failures are counted
  // there and checked on the test's own thread after the join.
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread window([&] {
    while (!done) {
      if (!FetchManifest(client, base::Context()) || !FetchNews(client, base::Context()) ||
          !FetchStatus(client, base::Context())) {
        failed++;
      }
    }
  });
  // A repair is used because the client is up to date by now, and a plain run would fetch nothing
  // alongside the window.
  auto st = run(/*reset=*/true);
  done = true;
  // The thread is joined before the first ASSERT, which may leave the test early; destroying a
  // thread that is still joinable ends the whole process.
  window.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(srv.Connections(), 2u) << "the first run's connection, and one more at most";
}

}  // namespace
}  // namespace patcher
