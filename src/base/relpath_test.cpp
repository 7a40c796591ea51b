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
      {"a/./b.txt", "a/./b.txt"},
      {"././x", "./x"},  // one "./" is dropped; a "." component is harmless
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

}  // namespace
}  // namespace base
