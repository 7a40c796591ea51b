// Starts a Windows program with some environment variables set, as Windows sets them for a
// player's session, and waits for it: Wine sets TEMP, TMP, APPDATA and USERPROFILE from its
// prefix whatever the Unix environment says, so the Wine tests give the launcher other folders
// through this program.
//   wine_envrun.exe NAME=VALUE... -- program.exe [arguments...]
// The program inherits the standard handles (as from a Command Prompt with a redirect) and its
// exit code is passed through; 120 when it cannot start.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 120;
  int i = 1;
  for (; i < argc && std::wstring(argv[i]) != L"--"; i++) {
    std::wstring kv = argv[i];
    size_t eq = kv.find(L'=');
    if (eq == std::wstring::npos) return 120;
    SetEnvironmentVariableW(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  if (++i >= argc) return 120;
  // The rest of the command line as it was written, so quoting reaches the program unchanged.
  std::wstring line;
  for (int j = i; j < argc; j++) {
    std::wstring a = argv[j];
    if (!line.empty()) line += L' ';
    line += a.find_first_of(L" \t\"") == std::wstring::npos ? a : L"\"" + a + L"\"";
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 120;
  }
  LocalFree(argv);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 120;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
