// Stand-in Windows game for the Wine tests: records its working folder and its arguments, one a
// line in UTF-8, in game-started.txt beside itself (written under another name and renamed, so
// a reader never sees half of it).
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH], cwd[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0 ||
      GetCurrentDirectoryW(MAX_PATH, cwd) == 0) {
    return 2;
  }
  std::wstring dir = self;
  dir.resize(dir.find_last_of(L'\\'));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  std::string text = utf8(cwd) + "\n";
  for (int i = 1; i < argc; i++) text += utf8(argv[i]) + "\n";
  LocalFree(argv);

  std::wstring tmp = dir + L"\\game-started.tmp", out = dir + L"\\game-started.txt";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 2;
  DWORD put = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  CloseHandle(f);
  if (!ok || !MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 2;
  return 0;
}
