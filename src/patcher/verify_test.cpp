/*
 * Runs Verify against small client folders built in temporary directories and checks its status,
 * its report and its progress calls. The fixture's verify() clears the recorded calls and passes
 * the same report each time, so a test can change the folder and run it again. The tests outside
 * the fixture build their own client, to vary how the executable is named and where it lies.
 */
#include "patcher/verify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "grf/grf_testutil.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/run_testutil.h"

namespace patcher {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteGRF;

using Calls = std::vector<std::pair<int, int>>;

std::vector<std::pair<std::string, std::string>> files(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; i++)
    out.emplace_back("data\\f" + std::to_string(i) + ".txt",
                     "content of file " + std::to_string(i));
  return out;
}

// The client is built from dir.path, so dir must stay declared before it: members are initialized
// in declaration order.
struct VerifyTest : ::testing::Test {
  TempDir dir;
  Client client{testing::TestConfig(dir.path, "", "game.exe"), nullptr, nullptr};
  Manifest m;
  Calls calls;
  VerifyReport r;
  base::Status verify() {
    calls.clear();
    return Verify(client, [&](int done, int total) { calls.emplace_back(done, total); }, m, &r);
  }
  void gamePresent() {
    WriteAll(dir.path + "/data.grf", "x");
    WriteAll(dir.path + "/game.exe", "MZ");
  }
};

TEST_F(VerifyTest, ProgressRhythm) {
  gamePresent();
  struct Case {
    int n;
    Calls want;
  } cases[] = {
      {120, {{1, 120}, {51, 120}, {101, 120}, {120, 120}}},
      {1, {{1, 1}}},
      {0, {}},
      {51, {{1, 51}, {51, 51}}},
  };
  // Verify reports when j % 50 is 0 and at the last entry, passing j + 1: for 120 files, j = 0,
  // 50, 100 and 119 give 1, 51, 101 and 120. With 51 files j = 50 meets both conditions but is
  // reported once.
  for (const auto& c : cases) {
    WriteGRF(dir.path + "/local.grf", files(c.n));
    ASSERT_TRUE(verify()) << c.n;
    EXPECT_EQ(calls, c.want) << c.n;
    EXPECT_EQ(r.Files, c.n);
    EXPECT_EQ(r.Archive, "local.grf");
    EXPECT_TRUE(r.OK());
  }
}

TEST_F(VerifyTest, DamagedFileStopsTheCheck) {
  gamePresent();
  auto fs = files(120);
  WriteGRF(dir.path + "/local.grf", fs);
  // Break the zlib header of the stored bytes of the 37th file in table order.
  std::string victim;
  {
    auto a = grf::Open(dir.path + "/local.grf");
    ASSERT_TRUE(a);
    victim = a->Entries()[36].Name;
  }
  // Entry 36 of the table need not be element 36 of fs, so the content is looked up by name.
  auto it = std::find_if(fs.begin(), fs.end(), [&](const auto& f) { return f.first == victim; });
  ASSERT_NE(it, fs.end());
  std::string bytes = ReadAll(dir.path + "/local.grf");
  // Compressing the content again gives the bytes to look for in the archive; each content carries
  // its own number, so the match belongs to the victim.
  auto at = bytes.find(grf::testing::Deflate(it->second));
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 0;
  bytes[at + 1] = 0;
  WriteAll(dir.path + "/local.grf", bytes);

  auto st = verify();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "local.grf is damaged (" + victim + "): "))
      << st.error().Message();
  // Verify stores the failing index, 36, which equals the number of entries (0 to 35) read before
  // it.
  EXPECT_EQ(r.Files, 36);
  // The next report after j = 0 would come at j = 50, which the failure at 36 prevents.
  EXPECT_EQ(calls, (Calls{{1, 120}}));
}

TEST_F(VerifyTest, MissingGameAndArchive) {
  // With no archive Verify returns success before opening anything, so the absent base files show
  // only in the report.
  auto st = verify();
  ASSERT_TRUE(st);
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"data.grf", "game.exe"}));
  EXPECT_FALSE(r.OK());
  EXPECT_EQ(r.Files, 0);
  EXPECT_TRUE(calls.empty());

  // The archive check still runs, and its result comes alongside.
  WriteAll(dir.path + "/local.grf", "not an archive");
  st = verify();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "local.grf: ")) << st.error().Message();
  // Still two, not four: Verify empties the report at the start of each run.
  EXPECT_EQ(r.Missing.size(), 2u);
  EXPECT_EQ(r.Files, 0);
}

TEST(Verify, EmptyExecutableNameLooksOnlyForTheBaseArchive) {
  TempDir dir;
  Client client{testing::TestConfig(dir.path), nullptr, nullptr};
  VerifyReport r;
  // The empty name is skipped before it is parsed or looked up, and a null progress function is
  // not called.
  ASSERT_TRUE(Verify(client, nullptr, Manifest{}, &r));
  EXPECT_EQ(r.Missing, std::vector<std::string>{"data.grf"});
  EXPECT_EQ(r.Archive, "local.grf");
}

TEST(Verify, EmbeddedArchiveOfTheManifestsExecutable) {
  TempDir dir;
  WriteAll(dir.path + "/data.grf", "x");
  WriteAll(dir.path + "/rag.exe", "MZ ... ODATA.GRF ...");
  WriteGRF(dir.path + "/odata.grf", files(3));
  Client client{testing::TestConfig(dir.path), nullptr, nullptr};
  VerifyReport r;
  Manifest m;
  m.GameExe = base::RelPath::Parse("rag.exe");
  ASSERT_TRUE(Verify(client, nullptr, m, &r));
  // The executable's text has the name in upper case; the report gives it in lower case, as the
  // file is named on disk.
  EXPECT_EQ(r.Archive, "odata.grf");
  EXPECT_EQ(r.Files, 3);
  EXPECT_TRUE(r.OK());
}

// A manifest's game name that leads out of the folder finds nothing there, even when a program
// by that name lies beside the folder, and that program is never read for its archive.
TEST(Verify, AGameNameOutsideTheFolderIsMissing) {
  TempDir outer;
  const std::string dir = outer.path + "/client";
  WriteAll(dir + "/data.grf", "x");
  WriteAll(outer.path + "/rag.exe", "MZ ... ODATA.GRF ...");
  // Only the settings can name it: the manifest's decoding refuses such a name.
  Config cfg = testing::TestConfig(dir);
  cfg.Exe = "../rag.exe";
  Client client{cfg, nullptr, nullptr};
  VerifyReport r;
  ASSERT_TRUE(Verify(client, nullptr, Manifest{}, &r));
  EXPECT_EQ(r.Missing, std::vector<std::string>{"../rag.exe"});
  // "odata.grf" here would mean that the program outside the folder had been read.
  EXPECT_EQ(r.Archive, "local.grf");
}

}  // namespace
}  // namespace patcher
