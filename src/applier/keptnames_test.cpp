// KeptFiles against the operating system as the oracle: whatever name the system resolves to a
// kept file, the launcher refuses for every change that file is kept from. On Linux the lookup
// knows "." and ".." and empty components; in the Windows build under Wine it also knows letter
// case, trailing dots and spaces, devices and both separators.
#include <gtest/gtest.h>

#include <random>

#include "applier/keptnames_testutil.h"
#include "testutil/files_testutil.h"

namespace applier {
namespace {

using namespace applier::testing;

TEST(KeptFiles, NoNameTheSystemLeadsToAKeptFileGetsThrough) {
  testutil::TempDir dir;
  const std::vector<FileId> ids = MakeKeptFolder(dir.path);
  const KeptFiles kept = KeptFiles::In(dir.path, kTestExe);

  // Some names the system must lead to a kept file, so that the oracle is known to answer.
  for (const char* name :
       {"data.grf", "./data.grf", "././DATA.INI", "sub/../local.grf", "Game Files/./game.exe"}) {
    EXPECT_TRUE(Resolve(dir.path, name)) << name;
  }

  std::mt19937 rng(20261218);
  int reached = 0;
  for (int i = 0; i < 20000; i++) {
    uint8_t bytes[48];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    Choices c(bytes, sizeof bytes);
    const std::string name = GenerateName(c);
    if (Resolve(dir.path, name)) reached++;
    const std::string wrong = CheckName(dir.path, ids, kept, name);
    ASSERT_EQ(wrong, "");
  }
  // The grammar is worth its name only while a good share of its names reach a file.
  EXPECT_GT(reached, 300);
}

}  // namespace
}  // namespace applier
