/*
 * Checks Identify and RunsOn against tables of made-up heads and kinds, and IdentifyFile against
 * the running test program. The heads come mostly from peBytes and elfBytes, whose defaults
 * describe an acceptable program, so a row names just the fields it changes.
 */
#include "launcherfile/executable.h"

#include <gtest/gtest.h>

#include "launcherfile/executable_testutil.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "testutil/files_testutil.h"

namespace launcherfile {
namespace {

using testing::elfBytes;
using testing::peBytes;
using E = Executable;

// A good image whose header offset says it lies elsewhere.
std::string withPEAt(uint32_t at) {
  // The header stays at 0x80, where peBytes puts it; just the offset stored at 0x3C changes, so
  // Identify looks in the wrong place.
  std::string s = peBytes();
  testing::putLE(s, 0x3C, at, 4);
  return s;
}

// The cut rows stop at chosen points. The PE head of 0x80 bytes ends exactly where its header
// would start, so the signature read has nothing left. The ELF head of six bytes passes the class
// and byte-order tests, then fails at the type field at offset 16.
TEST(Identify, TellsWhichLauncherCanRunAFile) {
  struct Case {
    const char* what;
    std::string head;
    Executable kind;
  } cases[] = {
      {"Windows x64 program", peBytes(), E::kWindowsX64},
      {"PE header far into the file", peBytes({.at = 0x2000}), E::kWindowsX64},
      {"32-bit Windows program", peBytes({.machine = 0x14C, .magic = 0x10B}), E::kUnknown},
      {"ARM64 Windows program", peBytes({.machine = 0xAA64}), E::kUnknown},
      {"PE32 optional header on x64", peBytes({.magic = 0x10B}), E::kUnknown},
      {"Windows DLL", peBytes({.characteristics = 0x2022}), E::kUnknown},
      {"image not marked executable", peBytes({.characteristics = 0x0020}), E::kUnknown},
      {"DOS program (MZ only)", std::string("MZ") + std::string(200, '\0'), E::kUnknown},
      {"PE offset past the end", peBytes().substr(0, 0x80), E::kUnknown},
      {"PE offset near 4 GiB", withPEAt(0xFFFFFFF0), E::kUnknown},
      {"Linux x86-64 program", elfBytes(), E::kLinuxX64},
      {"Linux x86-64, not position-independent", elfBytes({.type = 2}), E::kLinuxX64},
      {"Linux shared object's type is DYN too", elfBytes({.type = 3}), E::kLinuxX64},
      {"relocatable object", elfBytes({.type = 1}), E::kUnknown},
      {"32-bit ELF", elfBytes({.cls = 1, .machine = 3}), E::kUnknown},
      {"ARM64 ELF", elfBytes({.machine = 183}), E::kUnknown},
      {"big-endian ELF", elfBytes({.data = 2}), E::kUnknown},
      {"ELF cut after its magic",
       std::string("\x7f"
                   "ELF\2\1"),
       E::kUnknown},
      {"shell wrapper", "#!/bin/sh\nexec ./ZorvaRO-Launcher.bin \"$@\"\n", E::kScript},
      {"script without a path", "#!", E::kScript},
      {"text", "hello", E::kUnknown},
      {"empty", "", E::kUnknown},
      {"ZIP", "PK\3\4", E::kUnknown},
  };
  // The row's description goes into the failure message, since a head is largely unprintable
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(Identify(c.head), c.kind) << c.what;
}

TEST(Identify, PlatformsOfEachKind) {
  struct Case {
    Executable kind;
    bool onWindows, onLinux;
  } cases[] = {
      {E::kWindowsX64, true, false},
      {E::kLinuxX64, false, true},
      {E::kScript, false, true},
      {E::kUnknown, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsOn(c.kind, kWindowsX64), c.onWindows) << Describe(c.kind);
    EXPECT_EQ(RunsOn(c.kind, kLinuxX64), c.onLinux) << Describe(c.kind);
    // An empty platform must match no kind, not even kUnknown, whose own platform key is empty.
    EXPECT_FALSE(RunsOn(c.kind, "")) << Describe(c.kind);
  }
}

// The one real program at hand: whatever the build, the test runs as a program its own
// platform's launcher would accept.
TEST(IdentifyFile, TheRunningProgramRunsOnItsOwnPlatform) {
  auto exe = platform::ExecutablePath();
  // ASSERT stops the test here, because the next step dereferences the result.
  ASSERT_TRUE(exe) << exe.error().Message();
  auto kind = IdentifyFile(*exe);
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_TRUE(RunsOn(*kind, platform::ExecutablePlatform())) << Describe(*kind);

  testutil::TempDir tmp{"executable"};
  // A file that cannot be opened is an error, which callers can tell from a readable file of kind
  // kUnknown.
  EXPECT_FALSE(IdentifyFile(tmp / "missing"));
}

}  // namespace
}  // namespace launcherfile
