// The folder and the last component of a full path as the system hands it over (the running
// executable, argv[0], a folder from the command line): UTF-8, with "/" or "\" between
// components. Plain byte work on purpose: on Windows a std::filesystem::path made from a
// std::string reads the bytes in the ANSI code page, so "C:\게임" would come back as mojibake.
// Neither separator byte can occur inside a multi-byte UTF-8 character.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Everything before the last component, without the separators in between; the root keeps its
// separator ("/", "C:\"). "." when path names no folder at all.
std::string DirName(std::string_view path);
// The last component; trailing separators are ignored.
std::string BaseName(std::string_view path);

}  // namespace base
