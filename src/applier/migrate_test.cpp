/*
 * Checks the choice between the two archive layouts and the file changes that follow from it. The
 * streaming search is compared with a simple search over the whole content, on inputs built to
 * fall across its buffer. The layout and DATA.INI tests fill a temporary folder, make one call and
 * compare the exact bytes left behind, so stray files and changed line ends show up too. The
 * failure tests make the final write impossible and check that the error is returned or the old
 * list survives.
 */
#include "applier/migrate.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "grf/grf_testutil.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace applier {
namespace {

using namespace grf::testing;
using namespace testutil;

// The rule the streaming search must agree with: fold the whole file, then look.
bool wholeFile(const std::string& bytes) {
  std::string folded = bytes;
  // Adding 32 turns 'A' (65) into 'a' (97). The folding is written out here so that the reference
  // shares no code with the search it judges.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return folded.find("odata.grf") != std::string::npos;
}

TEST(ReadsEmbeddedGRF, StreamingAgreesWithTheWholeFile) {
  TempDir dir;
  const std::string exe = dir / "game.exe";
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Noise made of the needle's own letters makes near-misses common.
  auto noise = [&](size_t n) {
    static const char kAlphabet[] = "odata.grfODATA.GRF\0\x80";
    std::string s(n, ' ');
    // The -1 drops only the literal's closing NUL. The NUL inside it stays in the alphabet, since
    // executables contain such bytes and they must not end the search.
    for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
  };
  // The first three must be found; the others each miss by one character.
  const std::string needles[] = {"odata.grf", "ODATA.GRF", "oDaTa.GrF",
                                 "odata.gr",  "data.grf",  "odata grf"};
  // Sizes count the new bytes beside the 8 carried over. Size 1 gives a 9-byte buffer, just room
  // for the needle, and then moves on one byte at a time; 8, 9 and 10 lie around the needle's
  // length.
  const size_t buffers[] = {1, 2, 3, 8, 9, 10, 17};
  // A failed ASSERT leaves only this lambda, so the remaining inputs are still tried.
  auto check = [&](const std::string& bytes) {
    WriteAll(exe, bytes);
    for (size_t buf : buffers)
      ASSERT_EQ(readsEmbeddedGRF(exe, buf), wholeFile(bytes)) << "buffer " << buf;
  };
  int found = 0;
  for (const std::string& needle : needles) {
    // Sliding the start moves the needle over the buffer ends: size 17 makes a 25-byte buffer,
    // which a needle starting at 17 to 24 overruns.
    for (size_t at = 0; at < 40; at++) {
      SCOPED_TRACE(needle + " at " + std::to_string(at));
      // The tail of 0 to 2 bytes puts the needle at the very end of the file or just before it.
      std::string bytes = std::string(at, 'x') + needle + std::string(at % 3, 'y');
      check(bytes);
      found += wholeFile(bytes);
    }
  }
  for (int i = 0; i < 100; i++) check(noise(rng() % 200));
  // Agreement alone would also hold if neither search ever found anything.
  EXPECT_GT(found, 0);

  // The real buffer, with the needle straddling its end.
  std::string big(3 << 20, 'z');
  big.replace((1 << 20) - 4, 9, "OData.Grf");
  WriteAll(exe, big);
  EXPECT_TRUE(ReadsEmbeddedGRF(exe));
  EXPECT_FALSE(ReadsEmbeddedGRF(dir / "missing.exe"));
  EXPECT_FALSE(ReadsEmbeddedGRF(dir.path));  // a folder cannot be read
}

TEST(Migrate, ModeSwitches) {
  // The plain content names data.grf without the leading "o", a near miss that must still mean
  // DATA.INI mode.
  const std::string embedded = "MZ\x90 ... ODATA.GRF ... data.grf", plain = "MZ\x90 ... data.grf";
  struct Case {
    const char* what;
    std::string exe;      // content of ragnarok.exe; "-" for none
    std::string exeName;  // as configured
    Files before;         // name -> content in the folder
    // The whole folder apart from the executable, in the order Tree gives, with DATA.INI ahead of
    // the lower-case names.
    Files after;
    std::string archive;  // ArchiveName's answer
  } cases[] = {
      {"embedded keeps odata.grf over local.grf",
       embedded,
       "ragnarok.exe",
       {{"local.grf", "L"}, {"odata.grf", "O"}, {"DATA.INI", "[Data]\r\n1=local.grf\r\n"}},
       {{"odata.grf", "O"}},
       "odata.grf"},
      {"embedded renames local.grf",
       embedded,
       "ragnarok.exe",
       {{"local.grf", "L"}},
       {{"odata.grf", "L"}},
       "odata.grf"},
      {"DATA.INI mode keeps local.grf over odata.grf",
       plain,
       "ragnarok.exe",
       {{"local.grf", "L"}, {"odata.grf", "O"}},
       {{"DATA.INI", "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"}, {"local.grf", "L"}},
       "local.grf"},
      {"DATA.INI mode renames odata.grf",
       plain,
       "ragnarok.exe",
       {{"odata.grf", "O"}},
       {{"DATA.INI", "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"}, {"local.grf", "O"}},
       "local.grf"},
      {"missing executable is DATA.INI mode",
       "-",
       "ragnarok.exe",
       {},
       {{"DATA.INI", "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"}},
       "local.grf"},
      {"no executable name changes nothing",
       embedded,
       "",
       {{"odata.grf", "O"}, {"DATA.INI", "odd"}},
       {{"DATA.INI", "odd"}, {"odata.grf", "O"}},
       "local.grf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, content] : c.before) WriteAll(dir / name, content);
    if (c.exe != "-") WriteAll(dir / "ragnarok.exe", c.exe);
    // Asked before Migrate on purpose: the answer comes from the executable alone, not from which
    // archives exist. In the last row it is local.grf although only odata.grf is there.
    EXPECT_EQ(ArchiveName(dir.path, c.exeName), c.archive);
    auto st = Migrate(dir.path, c.exeName);
    ASSERT_TRUE(st) << st.error().Message();
    // The executable is part of the setup, not of the expected result. Removing one that was never
    // written is no error.
    std::filesystem::remove(dir / "ragnarok.exe");
    Files after;
    for (const std::string& f : Tree(dir.path)) after.emplace_back(f, ReadAll(dir / f));
    EXPECT_EQ(after, c.after);
  }
}

TEST(Migrate, FailureIsReturned) {
  TempDir dir;
  WriteAll(dir / "ragnarok.exe", "plain");
  std::filesystem::create_directories(dir / "DATA.INI");  // a folder where the file goes
  // The folder cannot be read as settings, so the default list is used, and the failure comes only
  // when the finished temporary file is renamed over it.
  auto st = Migrate(dir.path, "ragnarok.exe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "rename " + (dir / "DATA.INI.tmp") + " " + (dir / "DATA.INI") + ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "DATA.INI.tmp"));
}

TEST(WriteDataINI, Rewrites) {
  struct Case {
    const char* what;
    // In the 64 KiB row, "1=" plus 65534 characters makes 65536, exactly the limit. The
    // 70000-character line is over it, and c.grf after it is lost as well.
    std::string before;  // "-": no DATA.INI
    std::string after;
  } cases[] = {
      {"none", "-", "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"},
      {"two archives", "[Data]\r\n1=data.grf\r\n2=rdata.grf\r\n",
       "[Data]\r\n1=local.grf\r\n2=data.grf\r\n3=rdata.grf\r\n"},
      {"file order, not key order", "[Data]\n2=b.grf\n1=a.grf\n",
       "[Data]\r\n1=local.grf\r\n2=b.grf\r\n3=a.grf\r\n"},
      {"already ours; gaps, LF ends and other sections go",
       "; made by hand\n[Data]\n1=local.grf\n5=data.grf\n\n[Other]\n1=x.grf\n",
       "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"},
      {"only LOCAL.GRF", "[Data]\r\n1=LOCAL.GRF\r\n", "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"},
      {"[data] in any case; spaces trimmed; duplicates kept",
       "  [data]  \r\n 1 =  a.grf  \r\n2=a.grf\r\n3=\r\nnoequals\r\n4=x=y.grf",
       "[Data]\r\n1=local.grf\r\n2=a.grf\r\n3=a.grf\r\n4=x=y.grf\r\n"},
      {"a header with a comment is another section", "[Data] ; main\r\n1=a.grf\r\n",
       "[Data]\r\n1=local.grf\r\n2=data.grf\r\n"},
      {"back into the data section", "[Data]\n1=a.grf\n[Misc]\n1=m.grf\n[DATA]\n2=b.grf\n",
       "[Data]\r\n1=local.grf\r\n2=a.grf\r\n3=b.grf\r\n"},
      {"an overlong line ends the reading",
       "[Data]\n1=a.grf\n2=" + std::string(70000, 'x') + "\n3=c.grf\n",
       "[Data]\r\n1=local.grf\r\n2=a.grf\r\n"},
      {"a line of exactly 64 KiB is read", "[Data]\n1=" + std::string(65534, 'y') + "\n2=c.grf",
       "[Data]\r\n1=local.grf\r\n2=" + std::string(65534, 'y') + "\r\n3=c.grf\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.before != "-") WriteAll(dir / "DATA.INI", c.before);
    auto st = writeDataINI(dir.path);
    ASSERT_TRUE(st) << st.error().Message();
    // Compared byte for byte, so CRLF ends and the numbering from 2 after local.grf are part of
    // the check.
    EXPECT_EQ(ReadAll(dir / "DATA.INI"), c.after);
  }
}

TEST(WriteDataINI, AFullDiskKeepsTheArchiveNames) {
  TempDir dir;
  // Lacks local.grf, so the wanted content differs and writeDataINI cannot return early without
  // writing.
  const std::string before = "[Data]\r\n1=rdata.grf\r\n2=data.grf\r\n";
  WriteAll(dir / "DATA.INI", before);
  EXPECT_EQ(testutil::WithDiskFullAt(10, [&] { return bool(writeDataINI(dir.path)); }), 1);
  // Holds because the new content goes to DATA.INI.tmp first and replaces the old file only once
  // complete.
  EXPECT_EQ(ReadAll(dir / "DATA.INI"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "DATA.INI.tmp"));
}

}  // namespace
}  // namespace applier
