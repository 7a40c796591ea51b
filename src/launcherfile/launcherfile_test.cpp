#include "launcherfile/launcherfile.h"

#include <gtest/gtest.h>

namespace launcherfile {
namespace {

TEST(Owns, NamesOfTheLauncher) {
  struct Case {
    const char* name;
    bool owned;
  } cases[] = {
      {"ZorvaRO-Launcher.exe", true},
      {"zorvaro-launcher.ini", true},
      {"ZORVARO-LAUNCHER.state.json", true},
      {"ZorvaRO-Launcher.exe.new", true},
      {"tolvanex.ini", true},
      {"TOLVANEX.ini", true},
      {"tolvanex", true},
      {"ragnarok.exe", false},
      {"my-tolvanex.ini", false},  // only the beginning counts
      {"ZorvaRO.exe", false},
      {"", false},
      // The short names Windows gives the launcher's files open them just as well.
      {"ZORVAR~1.EXE", true},
      {"zorvar~2.ini", true},
      {"ZORVA~12.JSO", true},
      {"TOLVAN~1.JSO", true},
      {"ZO1F3A~1.EXE", true},  // the hashed form of a crowded folder
      {"ZORVAR~1.EXE.", true},
      {"RAGNAR~1.EXE", false},
      {"ZORV~1.EXE", false},  // Windows would have written six characters before "~1"
      {"ZORVAR~.EXE", false},
      {"ZORVAR~1X.EXE", false},
      {"backup~1.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Owns(c.name), c.owned) << c.name;
}

}  // namespace
}  // namespace launcherfile
