#include "base/relpath.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The one rule for names inside the client folder, whoever supplies them.
TEST(RelPath, Rule) {
  struct Case {
    std::string name;
    const char* clean;  // nullptr: refused
  } cases[] = {
      {"p1.grf", "p1.grf"},
      {".\\System\\itemInfo.lub", "System/itemInfo.lub"},
      {"  data\\texture\\a.bmp ", "data/texture/a.bmp"},
      {"readme..txt", "readme..txt"},  // dots inside a name are no step
      {"data/a..b.bmp", "data/a..b.bmp"},
      {"..hidden", "..hidden"},
      // One spelling per file: every "." step goes, wherever it stands.
      {"a/./b.txt", "a/b.txt"},
      {"././x", "x"},
      {".\\.\\DATA.INI", "DATA.INI"},
      {"./data/./texture/.\\a.bmp", "data/texture/a.bmp"},
      {"data.grf/.", "data.grf"},
      {".", nullptr},
      {"./.", nullptr},
      {"./../x", nullptr},
      {"..", nullptr},
      {"..\\x.dll", nullptr},
      {"a/../../x.dll", nullptr},
      {"C:\\x.dll", nullptr},
      {"c:x.dll", nullptr},
      {"a/b:stream", nullptr},
      {"\\\\server\\share\\x.dll", nullptr},
      {"/etc/passwd", nullptr},
      {"data//x", nullptr},
      {"data/", nullptr},
      {"   ", nullptr},
      {"", nullptr},
      {std::string("..\0x/target", 11), nullptr},  // the zero byte would cut it to ".."
      {std::string("ok\0.txt", 7), nullptr},
      // What Windows would not keep as written: its trailing dots and spaces go, so these
      // would reach another file; device names open a device, in every folder.
      {"data.grf.", nullptr},
      {"DATA.INI.", nullptr},
      {"ZorvaRO-Launcher.exe.", nullptr},
      {"System/itemInfo.lub...", nullptr},
      {"System./x.txt", nullptr},
      {"data /x.txt", nullptr},
      {"a/ . /b", nullptr},
      {"CON", nullptr},
      {"con.txt", nullptr},
      {"System\\NUL.txt", nullptr},
      {"Aux.tar.gz", nullptr},
      {"prn .txt", nullptr},
      {"com1", nullptr},
      {"LPT9.log", nullptr},
      {"COM0", nullptr},
      {"conin$", nullptr},
      {"CONOUT$.x", nullptr},
      {"COM\xc2\xb9", nullptr},  // superscript one
      {"lpt\xc2\xb3.txt", nullptr},
      // Names that only look alike are ordinary files.
      {"data.grf ", "data.grf"},  // trimmed as a whole: the real name, which callers guard
      {"CONFIG.ini", "CONFIG.ini"},
      {"console.txt", "console.txt"},
      {"nul_texture.bmp", "nul_texture.bmp"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"com1x.txt", "com1x.txt"},
      {"my con.txt", "my con.txt"},
      {".hidden", ".hidden"},
      {"data/.x", "data/.x"},
  };
  for (const auto& c : cases) {
    auto r = RelPath::Parse(c.name);
    SCOPED_TRACE(c.name);
    if (c.clean == nullptr) {
      EXPECT_FALSE(r) << r->str();
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->str(), c.clean);
    }
  }

  // The reason a message gives; nothing for names refused (or accepted) on other grounds.
  struct Why {
    const char* name;
    const char* why;
  } whys[] = {
      {"data.grf.", "a name ending in a dot or a space, which Windows would write as \"data.grf\""},
      {"System. /x.txt ",
       "a name ending in a dot or a space, which Windows would write as \"System/x.txt\""},
      {"System\\NUL.txt", "\"NUL.txt\" is a device on Windows"},
      {"con", "\"con\" is a device on Windows"},
      {"../CON", ""},
      {"C:/x.", ""},
      {"ok.txt", ""},
  };
  for (const auto& w : whys) EXPECT_EQ(WindowsNameProblem(w.name), w.why) << w.name;

  auto nested = *RelPath::Parse("System\\sub\\x.lub");
  EXPECT_EQ(nested.Leaf(), "x.lub");
  EXPECT_EQ(nested.Parent(), "System/sub");
  EXPECT_FALSE(nested.TopLevel());
  EXPECT_EQ(Join("/c", nested), "/c/System/sub/x.lub");
  EXPECT_EQ(Join("/c/", nested), "/c/System/sub/x.lub");
  auto top = *RelPath::Parse("x.grf");
  EXPECT_TRUE(top.TopLevel());
  EXPECT_EQ(top.Parent(), "");
}

// Whether two names reach one file where the client runs (Windows resolves letter case and short
// names); the operating system's own answer is the property test's.
TEST(SameFile, AsWindowsResolvesNames) {
  struct Case {
    const char* name;
    const char* kept;
    bool same;
  } cases[] = {
      {"data.grf", "data.grf", true},
      {"DATA.GRF", "data.grf", true},
      {"./Data.Grf", "data.grf", true},
      {"bin/GAME.EXE", "bin/game.exe", true},
      {"BIN\\./game.exe", "bin/game.exe", true},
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
      // Letter case beyond ASCII, and the letters whose capital is an ASCII one.
      {"\xc3\xa9t\xc3\xa9.grf", "\xc3\x89T\xc3\x89.GRF", true},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.exe", "\xd0\x98\xd0\x93\xd0\xa0\xd0\x90.EXE", true},
      {"DATA.\xc4\xb1N\xc4\xb1", "DATA.INI", true},  // dotless i
      {"local.grf", "LOCAL.GRF", true},
      {"\xc5\xbf"
       "data.grf",
       "sdata.grf", true},                  // long s
      {"\xe2\x84\xaa.grf", "k.grf", true},  // Kelvin sign
      {"\xc3\xa9.grf", "e.grf", false},
      {"\xff.grf", "\xc3\xbf.grf", false},  // a stray byte is only itself
  };
  for (const auto& c : cases) {
    auto a = RelPath::Parse(c.name), b = RelPath::Parse(c.kept);
    ASSERT_TRUE(a && b) << c.name << " / " << c.kept;
    EXPECT_EQ(SameFile(*a, *b), c.same) << c.name << " / " << c.kept;
    EXPECT_EQ(SameFile(*b, *a), c.same) << c.kept << " / " << c.name;
  }
}

}  // namespace
}  // namespace base
