// The operating system, behind one set of functions: posix/ holds the Linux implementation,
// win/ the Windows one. Functions are safe to call from any thread unless a
// comment says otherwise; the test hooks are meant to be set before the code under test runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// <windows.h> maps MessageBox to MessageBoxA or MessageBoxW; here it is our own function.
#undef MessageBox

namespace platform {

// The command line as UTF-8 words, the program first, and on Windows a console that prints
// UTF-8 (until EndProgram). Called once at the top of main, before any other thread.
std::vector<std::string> StartProgram(int argc, char** argv);
// Puts back what StartProgram and UseParentConsole changed (the console's code page, which the
// console keeps after the program ends). Runs at exit by itself; an exit that skips the exit
// handlers (std::_Exit) calls it first. Safe to call more than once.
void EndProgram();
// Gets console output where the player can see it. The Windows launcher is a windowed program:
// it has only the streams that its parent hands over (a redirect or a pipe). Standard output
// and error that were not handed over go to the console of the program that started it (a
// Command Prompt or PowerShell), when there is one. Nothing to do on Linux.
void UseParentConsole();
// Whether standard input was handed over by the parent, so that waiting for a line on it can
// end. A windowed program never reads its parent's console: the shell reads the same keys.
bool InputHandedOver();

// Full path of the running executable.
base::Result<std::string> ExecutablePath();
// The platform key of the launcher builds this executable can run: "windows-x64" or
// "linux-x64" (the keys of the manifest's launcher records).
std::string_view ExecutablePlatform();

// The user's default UI language as one of the page's languages: "ar" when it is Arabic, "en"
// for anything else. On Linux it comes from the first of LC_ALL, LC_MESSAGES and LANG that is
// set.
std::string UserDefaultUILanguage();

// The local time zone's offset east of UTC at the Unix time t, in minutes, summer time
// included.
int32_t LocalOffsetMinutes(int64_t t);

// The temporary folder ($TMPDIR, else /tmp) and the roaming application-data folder
// ($XDG_CONFIG_HOME, else ~/.config).
std::string TempDir();
base::Result<std::string> RoamingDir();
// The computer's host name; empty when unknown.
std::string HostName();

// A modal error box; false when none could be shown (no window system yet), so the caller
// prints the text instead. The window installs the real implementation once it exists.
bool MessageBox(const std::string& caption, const std::string& text);
void SetMessageBoxHandler(std::function<bool(const std::string&, const std::string&)> handler);

// Bytes available to the current user on the file system holding path.
base::Result<uint64_t> DiskFree(const std::string& path);

// Seals a secret so that only the current user (on this machine) can open it again, and opens
// it. Unseal of data sealed under another key fails.
base::Result<std::string> Seal(std::string_view plain);
base::Result<std::string> Unseal(std::string_view sealed);

// Starts a program without a shell and without waiting: args[0] is the program (a path, or a
// name looked up on PATH), the working folder is dir (empty: inherited). Standard streams go
// to /dev/null unless inheritStdio is set. On Linux a Windows program runs through wine from
// PATH.
struct ProcessOptions {
  std::string dir;
  bool inheritStdio = false;
};
base::Status StartProcess(const std::vector<std::string>& args, const ProcessOptions& opts = {});
// Starts a program with administrator rights; Linux has no such start and reports an error.
base::Status StartElevated(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& dir);
// Opens a URL or a folder with the desktop's default handler (xdg-open from PATH).
base::Status OpenWithDefault(const std::string& target);
// The 4 bytes of a dotted IPv4 address or the 16 of an IPv6 address in text form; empty for
// anything else (host names included).
std::vector<uint8_t> ParseIPAddress(const std::string& text);
// Looks a program up on PATH; empty when not found.
std::string LookPath(std::string_view name);

// The Unicode simple lower-case mapping of a code point, from the system's tables and never
// from the user's locale; cp itself when it has none.
uint32_t LowerRune(uint32_t cp);

// CP949 (EUC-KR superset) text conversion. Decoding never fails: invalid bytes become U+FFFD.
// Encoding fails when a character has no CP949 form.
std::string CP949ToUTF8(std::string_view cp949);
base::Result<std::string> UTF8ToCP949(std::string_view utf8);

// A shared library loaded at run time, kept loaded for the life of the process.
class Module {
 public:
  // null when the module has no such symbol.
  void* Symbol(const char* name) const;

 private:
  friend base::Result<Module> LoadModule(const std::string& path);
  void* h_ = nullptr;
};
// path may be a bare file name, looked up the system's way.
base::Result<Module> LoadModule(const std::string& path);

}  // namespace platform
