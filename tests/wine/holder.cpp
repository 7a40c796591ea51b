// Stand-in for the programs that open a player's fresh files for a moment (an antivirus, the
// search indexer): it opens files for reading without sharing their deletion, so that no other
// program can rename or delete them meanwhile.
//
//   wine_holder <ready> <trigger> <step ms> <file>...
//
// Opens every file (making a missing one), then creates <ready>. It waits until <trigger>
// exists, or, when <trigger> names files separated by "|", until one of them does; then lets
// go of the files one by one, <step ms> apart, in the order given. A <step ms> of 0 holds them
// until <ready>.stop exists.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

bool exists(const std::wstring& p) {
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool anyExists(const std::wstring& list) {
  size_t start = 0;
  for (;;) {
    size_t bar = list.find(L'|', start);
    if (exists(list.substr(start, bar - start))) return true;
    if (bar == std::wstring::npos) return false;
    start = bar + 1;
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 5) return 2;
  const std::wstring ready = argv[1], trigger = argv[2];
  const DWORD step = static_cast<DWORD>(_wtoi(argv[3]));
  std::vector<HANDLE> held;
  for (int i = 4; i < argc; i++) {
    HANDLE h = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    held.push_back(h);
  }
  CloseHandle(CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (step == 0) {
    while (!exists(ready + L".stop")) Sleep(20);
  } else {
    while (!anyExists(trigger)) Sleep(5);
  }
  for (HANDLE h : held) {
    if (step > 0) Sleep(step);
    CloseHandle(h);
  }
  return 0;
}
