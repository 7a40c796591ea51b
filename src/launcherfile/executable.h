// What kind of program a file is, from its first bytes: the test that keeps a launcher from
// installing a build it cannot start. mkpatch files a launcher build under the platform this
// names, and the launcher checks a downloaded build the same way before it swaps it in, so the
// two can never disagree about what a file is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace launcherfile {

enum class Executable {
  kUnknown,
  kWindowsX64,  // PE32+ image for x86-64, not a DLL
  kLinuxX64,    // ELF, 64-bit little-endian, x86-64, executable or position-independent
  kScript,      // "#!" first: a wrapper an owner may ship for Linux
};

// The platform keys of the manifest's launcher records.
inline constexpr char kWindowsX64[] = "windows-x64";
inline constexpr char kLinuxX64[] = "linux-x64";

// The first bytes of a file; a PE image is recognised only when its header lies within them.
Executable Identify(std::string_view head);
// Identify on the file's first 64 KiB.
base::Result<Executable> IdentifyFile(const std::string& path);

// The platform key a build of this kind is published under; empty for kUnknown.
std::string_view PlatformOf(Executable kind);
// Whether a launcher built for platform (a key above) can start a file of this kind.
bool RunsOn(Executable kind, std::string_view platform);
// For messages: "a Windows x64 program", "a Linux x86-64 program", ...
std::string_view Describe(Executable kind);

}  // namespace launcherfile
