/*
 * Checks DirName and BaseName together over one table of Windows, UNC and POSIX paths, each row
 * giving the input and both expected parts.
 */
#include "base/pathname.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathName, FolderAndLeafOfSystemPaths) {
  // A drive is never split: "C:a.exe" has the folder "C:" with no separator, while a file at the
  // root keeps the separator in its folder. The empty path gives "." and an empty leaf.
  struct {
    std::string path, dir, leaf;
  } cases[] = {
      // Korean and accented names pass byte for byte (the reason these are not filesystem::path).
      {"C:\\게임\\클라이언트 José\\ZorvaRO-Launcher.exe", "C:\\게임\\클라이언트 José",
       "ZorvaRO-Launcher.exe"},
      {"Z:\\tmp\\x/y.exe", "Z:\\tmp\\x", "y.exe"},
      {"/home/ana/jogo/ZorvaRO-Launcher", "/home/ana/jogo", "ZorvaRO-Launcher"},
      {"C:\\ZorvaRO-Launcher.exe", "C:\\", "ZorvaRO-Launcher.exe"},
      {"/ZorvaRO-Launcher", "/", "ZorvaRO-Launcher"},
      {"\\\\server\\share\\game\\a.exe", "\\\\server\\share\\game", "a.exe"},
      {"ZorvaRO-Launcher.exe", ".", "ZorvaRO-Launcher.exe"},
      {"C:a.exe", "C:", "a.exe"},
      {"dir//a.exe", "dir", "a.exe"},
      {"dir/sub/", "dir", "sub"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.leaf) << c.path;
  }
}

}  // namespace
}  // namespace base
