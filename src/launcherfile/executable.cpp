/*
 * Tells from a file's leading bytes which platform could start it. IdentifyFile gathers the head
 * and hands it to Identify, whose PE and ELF tests read their header fields through one
 * bounds-checked helper, so a short head ends as kUnknown. PlatformOf turns the kind into a
 * manifest key, and RunsOn compares that key with the launcher's own.
 */
#include "launcherfile/executable.h"

#include <cstdint>

#include "platform/file.h"

namespace launcherfile {
namespace {

// The file's little-endian field at off, or nothing when the head ends before it.
bool field(std::string_view head, size_t off, size_t width, uint32_t& out) {
  // The first test keeps the subtraction from wrapping, whatever offset the file itself supplied.
  if (off > head.size() || head.size() - off < width) return false;
  out = 0;
  for (size_t i = 0; i < width; i++) {
    // Through unsigned char, or a byte like 0x86 could sign-extend over the higher bits; 64 86 in
    // the file gives 0x8664.
    out |= uint32_t(static_cast<unsigned char>(head[off + i])) << (8 * i);
  }
  return true;
}

bool isPE64(std::string_view head) {
  uint32_t at = 0, machine = 0, characteristics = 0, magic = 0;
  // The four bytes at 0x3C say where the PE header starts; with 0x80 there, machine is read at
  // 0x84, characteristics at 0x96 and the optional header's magic at 0x98.
  if (!head.starts_with("MZ") || !field(head, 0x3C, 4, at)) return false;
  if (!field(head, at, 4, magic) || magic != 0x00004550) return false;  // "PE\0\0"
  if (!field(head, size_t(at) + 4, 2, machine) || machine != 0x8664) return false;
  if (!field(head, size_t(at) + 22, 2, characteristics)) return false;
  // A DLL, or an object file that was never linked, starts no process.
  if (!(characteristics & 0x0002) || (characteristics & 0x2000)) return false;
  return field(head, size_t(at) + 24, 2, magic) && magic == 0x20B;
}

bool isELF64(std::string_view head) {
  uint32_t type = 0, machine = 0;
  if (!head.starts_with("\x7f"
                        "ELF") ||
      head.size() < 6)
    return false;
  if (head[4] != 2 || head[5] != 1) return false;  // 64-bit, little-endian
  if (!field(head, 16, 2, type) || (type != 2 && type != 3)) return false;
  return field(head, 18, 2, machine) && machine == 62;  // EM_X86_64
}

}  // namespace

Executable Identify(std::string_view head) {
  if (isPE64(head)) return Executable::kWindowsX64;
  if (isELF64(head)) return Executable::kLinuxX64;
  if (head.starts_with("#!")) return Executable::kScript;
  return Executable::kUnknown;
}

base::Result<Executable> IdentifyFile(const std::string& path) {
  platform::File f = TRY(platform::Open(path, platform::Mode::kRead));
  std::string head(64 * 1024, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so this goes on until the buffer is full or a read
  // gives nothing.
  while (got < head.size()) {
    size_t n = TRY(f.Read(head.data() + got, head.size() - got));
    if (n == 0) break;
    got += n;
  }
  // Drops the zero fill, so Identify sees just the bytes the file holds.
  head.resize(got);
  TRY(f.Close());
  return Identify(head);
}

std::string_view PlatformOf(Executable kind) {
  switch (kind) {
    case Executable::kWindowsX64:
      return kWindowsX64;
    case Executable::kLinuxX64:
    case Executable::kScript:
      return kLinuxX64;
    case Executable::kUnknown:
      break;
  }
  return "";
}

bool RunsOn(Executable kind, std::string_view platform) {
  // kUnknown maps to an empty key, which would equal an empty platform without the first test.
  return kind != Executable::kUnknown && PlatformOf(kind) == platform;
}

std::string_view Describe(Executable kind) {
  switch (kind) {
    case Executable::kWindowsX64:
      return "a Windows x64 program";
    case Executable::kLinuxX64:
      return "a Linux x86-64 program";
    case Executable::kScript:
      return "a script (#!)";
    case Executable::kUnknown:
      break;
  }
  return "neither a Windows x64 nor a Linux x86-64 program";
}

}  // namespace launcherfile
