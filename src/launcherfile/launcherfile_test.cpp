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

// The files the launcher keeps beside its own (archives, DATA.INI, the game) by any name that
// Windows resolves to them.
TEST(SameFile, AsWindowsResolvesNames) {
  struct Case {
    const char* name;
    const char* kept;
    bool same;
  } cases[] = {
      {"data.grf", "data.grf", true},
      {"DATA.GRF", "data.grf", true},
      {"DATA.INI.", "DATA.INI", true},
      {"data.grf ", "data.grf", true},
      {"bin/GAME.EXE", "bin/game.exe", true},
      {"GAMEFI~1/game.exe", "Game Files/game.exe", true},
      {"GAME~1/game.exe", "Game Files/game.exe", false},
      {"RAGEXE~1.EXE", "Ragexe 2020.exe", true},
      {"RAGEXE~3.EXE", "Ragexe 2020.exe", true},
      {"RAGEXE~1.EX", "Ragexe 2020.exe", false},
      {"RAGEXE~1.EXE", "Ragexe2020.dll", false},
      {"SDATA_~1.GRF", "sdata_2024.grf", true},
      {"MYDATA~1.GRF", "my data+.grf", true},
      {"ABCD~1.TXT", "ab cd.txt", true},
      {"DATA~1.GRF", "data.grf", false},  // an 8.3 name has no second name
      {"LOCAL~1.GRF", "local.grf", false},
      {"data.grf", "local.grf", false},
      {"x/data.grf", "data.grf", false},
      {"data.grf2", "data.grf", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameFile(c.name, c.kept), c.same) << c.name << " / " << c.kept;
  }
}

}  // namespace
}  // namespace launcherfile
