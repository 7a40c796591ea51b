// What the Windows launcher's whole-program tests share: how a Linux path reads inside Wine, and
// where the Windows build is.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace winetest {

// A Linux path as the Windows program sees it: on drive Z:, with backslashes.
inline std::string winPath(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The Windows build folder: $ZORVA_WINDOWS_BUILD, else the one this test was configured with.
inline std::string windowsBuild() {
  const char* env = std::getenv("ZORVA_WINDOWS_BUILD");
  return env != nullptr && *env != '\0' ? env : ZORVA_WINDOWS_BUILD;
}

}  // namespace winetest
