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
