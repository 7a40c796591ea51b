// The first bytes of small programs for tests: just enough header for Identify to tell what
// each is, and nothing that would run.
#pragma once

#include <cstdint>
#include <string>

namespace launcherfile::testing {

inline void putLE(std::string& s, size_t off, uint32_t v, size_t width) {
  if (s.size() < off + width) s.resize(off + width, '\0');
  for (size_t i = 0; i < width; i++) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct PE {
  uint32_t at = 0x80;  // where the "PE" header starts
  uint32_t machine = 0x8664;
  uint32_t characteristics = 0x0022;  // executable image, large-address aware
  uint32_t magic = 0x20B;             // PE32+
};

inline std::string peBytes(const PE& pe = {}, const std::string& tail = "") {
  std::string s = "MZ";
  putLE(s, 0x3C, pe.at, 4);
  s.resize(pe.at, '\0');
  s += std::string("PE\0\0", 4);
  putLE(s, pe.at + 4, pe.machine, 2);
  putLE(s, pe.at + 20, 240, 2);  // size of the optional header
  putLE(s, pe.at + 22, pe.characteristics, 2);
  putLE(s, pe.at + 24, pe.magic, 2);
  s.resize(pe.at + 24 + 240, '\0');
  return s + tail;
}

struct ELF {
  char cls = 2, data = 1;
  uint32_t type = 3;  // position-independent, as GCC links by default
  uint32_t machine = 62;
};

inline std::string elfBytes(const ELF& e = {}, const std::string& tail = "") {
  std::string s =
      "\x7f"
      "ELF";
  s += e.cls;
  s += e.data;
  s += '\1';
  s.resize(16, '\0');
  putLE(s, 16, e.type, 2);
  putLE(s, 18, e.machine, 2);
  s.resize(64, '\0');
  return s + tail;
}

}  // namespace launcherfile::testing
