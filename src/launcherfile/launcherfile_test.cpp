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
  };
  for (const auto& c : cases) EXPECT_EQ(Owns(c.name), c.owned) << c.name;
}

}  // namespace
}  // namespace launcherfile
