#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/win/wide.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(System, FoldersAndNamesAreUsableWindowsPaths) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(fs::is_regular_file(win::Widen(*exe))) << *exe;
  EXPECT_EQ(fs::path(win::Widen(*exe)).filename(), L"platform_test.exe");

  std::string tmp = TempDir();
  EXPECT_TRUE(fs::is_directory(win::Widen(tmp))) << tmp;
  EXPECT_NE(tmp.back(), '\\');

  auto roaming = RoamingDir();
  ASSERT_TRUE(roaming) << roaming.error().Message();
  EXPECT_TRUE(fs::is_directory(win::Widen(*roaming))) << *roaming;

  EXPECT_FALSE(HostName().empty());
  auto free = DiskFree(tmp);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  auto missing = DiskFree(tmp + "\\no such folder\\below");
  EXPECT_FALSE(missing);
}

// The temporary and roaming folders are the ones the session's variables name, as the player's
// other programs see them, whatever the script of the user's name.
TEST(System, ProfileFoldersFollowTheSessionInAnyScript) {
  const std::string home = TempDir() + "\\사용자 José";
  const std::string temp = home + "\\Temp", roaming = home + "\\Roaming";
  ASSERT_TRUE(MakeDirs(temp));
  ASSERT_TRUE(MakeDirs(roaming));
  struct Saved {
    const wchar_t* name;
    std::wstring value;
    bool set;
  } saved[] = {{L"TMP", L"", false}, {L"TEMP", L"", false}, {L"APPDATA", L"", false}};
  for (auto& s : saved) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(s.name, buf, 32768);
    s.set = n > 0 && n < 32768;
    if (s.set) s.value.assign(buf, n);
  }
  SetEnvironmentVariableW(L"TMP", win::Widen(temp).c_str());
  SetEnvironmentVariableW(L"TEMP", win::Widen(temp).c_str());
  SetEnvironmentVariableW(L"APPDATA", win::Widen(roaming).c_str());
  std::string gotTemp = TempDir();
  auto gotRoaming = RoamingDir();
  for (const auto& s : saved) SetEnvironmentVariableW(s.name, s.set ? s.value.c_str() : nullptr);
  (void)RemoveAll(home);

  EXPECT_EQ(gotTemp, temp);
  ASSERT_TRUE(gotRoaming) << gotRoaming.error().Message();
  EXPECT_EQ(*gotRoaming, roaming);
}

// The console's code page is the console's, shared with the shell that started the launcher:
// switched to UTF-8 while the launcher prints, and put back when it ends.
TEST(System, TheConsoleCodePageComesBack) {
  if (GetConsoleWindow() == nullptr && !AllocConsole()) GTEST_SKIP() << "no console to try";
  if (!SetConsoleOutputCP(437)) GTEST_SKIP() << "this console keeps its code page";
  char name[] = "launcher";
  char* argv[] = {name, nullptr};
  StartProgram(1, argv);
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  EndProgram();
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
  EndProgram();  // a second way out changes nothing
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
}

TEST(System, MessageBoxWithoutADisplayReadsAsNotShown) {
  if (!underWine() || std::getenv("DISPLAY") != nullptr) {
    GTEST_SKIP() << "needs Wine without a display; elsewhere a real box would wait for a click";
  }
  EXPECT_FALSE(MessageBox("caption", "text"));
  EXPECT_FALSE(MessageBox(std::string("with\0nul", 8), "text"));
  // An installed handler answers instead of Windows.
  SetMessageBoxHandler([](const std::string&, const std::string&) { return true; });
  EXPECT_TRUE(MessageBox("caption", "text"));
  SetMessageBoxHandler(nullptr);
}

TEST(System, LongPathsGetThePrefixAndBackslashes) {
  std::wstring p = win::LongPath("C:/Games/Zorva/../Zorva RO/data.grf");
  EXPECT_EQ(p, L"\\\\?\\C:\\Games\\Zorva RO\\data.grf");
  EXPECT_EQ(win::LongPath("\\\\server\\share\\a"), L"\\\\?\\UNC\\server\\share\\a");
  EXPECT_EQ(win::LongPath("\\\\?\\C:\\x"), L"\\\\?\\C:\\x");
  // A relative path is made full against the current folder.
  std::wstring rel = win::LongPath("a/b");
  EXPECT_TRUE(rel.starts_with(L"\\\\?\\")) << win::Narrow(rel);
  EXPECT_TRUE(rel.ends_with(L"\\a\\b")) << win::Narrow(rel);
}

TEST(System, WindowsErrorsReadLikeLinuxOnes) {
  auto e = win::Error("open", "C:\\x", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.Message(), "open C:\\x: no such file or directory");
  EXPECT_TRUE(base::Is(e, platform::ErrNotExist));
  EXPECT_EQ(win::Error("open", "a", ERROR_SHARING_VIOLATION).Message(),
            "open a: the file is in use by another program");
  // Any other code still gives lower-case text without a final full stop.
  std::string r = win::Reason(ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(r[0] < 'A' || r[0] > 'Z') << r;
  EXPECT_NE(r.back(), '.');
}

}  // namespace
}  // namespace platform
