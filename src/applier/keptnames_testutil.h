// Names a hostile or broken patch server could send, and the operating system's own answer to
// where they lead, for testing KeptFiles against the system rather than against a list.
//
// A name is built from a grammar of components (".", "..", empty, the kept names in any letter
// case and with look-alike letters, trailing dots and spaces, device names, short names, other
// scripts) joined by either separator. The same generator serves the property test (random
// choices) and the fuzz target (the fuzzer's bytes as the choices).
//
// The oracle resolves a name in a real folder that holds the kept files: on POSIX by looking
// the joined path up, on Windows (and Wine) through GetFullPathNameW and CreateFileW, which
// apply every alias the system knows. Header-only, for tests and fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applier/applier.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "platform/file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace applier::testing {

// Choices drawn from a byte string; past its end every choice is 0.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  unsigned Next(unsigned n) { return p_ < end_ ? *p_++ % n : 0; }
  bool Done() const { return p_ >= end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The client folder's kept files, their paths relative to the folder, and the changes that must
// never touch each. The game executable sits in a folder with a long name, so that it has a
// short name too.
struct KeptFile {
  const char* path;
  uint8_t changes;
};
inline constexpr char kTestExe[] = "Game Files/game.exe";
inline constexpr uint8_t kAllChanges = uint8_t(Change::kDownload) | uint8_t(Change::kPatchFile) |
                                       uint8_t(Change::kDeletion) | uint8_t(Change::kFullClient);
inline constexpr uint8_t kGameChanges = kAllChanges & ~uint8_t(Change::kFullClient);
inline constexpr KeptFile kKeptFiles[] = {
    {"data.grf", kGameChanges},
    {"DATA.INI", kGameChanges},
    {"sdata.grf", kGameChanges},  // listed in DATA.INI
    {"local.grf", kAllChanges},
    {"odata.grf", kAllChanges},
    {"ZorvaRO-Launcher.exe", kAllChanges},
    {"ZorvaRO-Launcher.ini", kAllChanges},
    {"Game Files/game.exe", uint8_t(Change::kDownload) | uint8_t(Change::kDeletion)},
};
// Ordinary files and folders beside them, so that ".." and nested names have somewhere to go.
inline constexpr const char* kOtherFiles[] = {"sub/readme.txt", "bin/tool.dll", "readme.txt"};

inline std::string GenerateName(Choices& c) {
  static constexpr const char* kWords[] = {"data.grf",
                                           "DATA.INI",
                                           "sdata.grf",
                                           "local.grf",
                                           "odata.grf",
                                           "ZorvaRO-Launcher.exe",
                                           "ZorvaRO-Launcher.ini",
                                           "Game Files",
                                           "game.exe",
                                           "sub",
                                           "bin",
                                           "readme.txt"};
  static constexpr std::string_view kOdd[] = {
      // devices
      "CON", "nul", "NUL.grf", "com1", "LPT9.txt", "CONIN$", "aux.ini",
      // short names
      "ZORVAR~1.EXE", "zorvar~2.ini", "ZO1F3A~1.EXE", "GAMEFI~1", "GAME~1", "LOCAL~1.GRF",
      "DATA~1.GRF", "README~1.TXT",
      // other scripts, and letters whose capital is an ASCII one
      "\xc3\xa9", "\xea\xb2\x8c\xec\x9e\x84", "DATA.\xc4\xb1N\xc4\xb1",
      "\xc5\xbf"
      "data.grf",
      "local.grf\xe2\x80\x8b", "\xef\xbd\x84\xef\xbd\x81\xef\xbd\x94\xef\xbd\x81.grf",
      // a zero byte cuts a name short in every system call
      std::string_view("data.grf\0.txt", 13), "x", "a..b", "..."};
  static constexpr std::string_view kLookAlike[][2] = {
      {"i", "\xc4\xb1"}, {"s", "\xc5\xbf"}, {"k", "\xe2\x84\xaa"}};
  std::string name;
  if (c.Next(8) == 0) name += " ";
  switch (c.Next(6)) {
    case 0:
      name += "./";
      break;
    case 1:
      name += ".\\";
      break;
    case 2:
      name += c.Next(2) ? "/" : "\\";
      break;
    default:
      break;
  }
  const unsigned parts = 1 + c.Next(4);
  for (unsigned i = 0; i < parts; i++) {
    if (i > 0) name += c.Next(3) ? "/" : "\\";
    std::string part;
    switch (c.Next(10)) {
      case 0:
        part = ".";
        break;
      case 1:
        part = "..";
        break;
      case 2:
        break;  // empty
      case 3:
        part = kOdd[c.Next(std::size(kOdd))];
        break;
      default: {
        part = kWords[c.Next(std::size(kWords))];
        // As written, all in capitals, or letters flipped one by one.
        const unsigned letterCase = c.Next(4);
        for (char& ch : part) {
          if (((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) &&
              (letterCase == 1 ? ch >= 'a' : letterCase == 2 && c.Next(2)))
            ch ^= 0x20;
        }
        if (c.Next(6) == 0) {
          const auto& [ascii, other] = kLookAlike[c.Next(std::size(kLookAlike))];
          if (auto at = part.find(ascii[0]); at != std::string::npos) part.replace(at, 1, other);
        }
        break;
      }
    }
    switch (c.Next(12)) {
      case 0:
        part += ".";
        break;
      case 1:
        part += " ";
        break;
      case 2:
        part += ". .";
        break;
      case 3:
        part += "..";
        break;
      default:
        break;
    }
    name += part;
  }
  if (c.Next(8) == 0) name += c.Next(2) ? "/" : "\\";
  return name;
}

// The identity of a file as the system knows it, whatever name reached it.
struct FileId {
  uint64_t a = 0, b = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

#ifdef _WIN32
inline std::wstring wide(const std::string& s) {
  // The whole string, zero bytes included: the system call then cuts it where it would.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The file the system opens for dir joined with name as a program would pass it, through the
// Win32 path rules (no \\?\ prefix, so that every alias applies).
inline std::optional<FileId> Resolve(const std::string& dir, const std::string& name) {
  const std::wstring joined = wide(dir + "\\" + name);
  wchar_t full[4096];
  DWORD n = GetFullPathNameW(joined.c_str(), 4096, full, nullptr);
  if (n == 0 || n >= 4096) return std::nullopt;
  HANDLE h = CreateFileW(full, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}
#else
// The file the system reaches for dir joined with name, looked up as open(2) would.
inline std::optional<FileId> Resolve(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}
#endif

// Fills dir with the kept files (DATA.INI listing sdata.grf) and the others; gives the kept
// files' identities in the order of kKeptFiles.
inline std::vector<FileId> MakeKeptFolder(const std::string& dir) {
  std::vector<FileId> ids;
  auto write = [&](const std::string& rel, const std::string& content) {
    const std::string path = dir + "/" + rel;
    if (auto slash = path.rfind('/'); slash != std::string::npos)
      (void)platform::MakeDirs(path.substr(0, slash));
    if (!platform::WriteFile(path, content)) std::abort();
  };
  for (const char* other : kOtherFiles) write(other, "other");
  for (const KeptFile& k : kKeptFiles) {
    write(k.path, std::string_view(k.path) == "DATA.INI" ? "[Data]\r\n1=sdata.grf\r\n" : "kept");
    auto id = Resolve(dir, k.path);
    if (!id) std::abort();
    ids.push_back(*id);
  }
  return ids;
}

// What a check found wrong with one name; empty when the launcher refuses every change the
// system would let reach a kept file.
inline std::string CheckName(const std::string& dir, const std::vector<FileId>& ids,
                             const KeptFiles& kept, const std::string& name) {
  const auto at = Resolve(dir, name);
  if (!at) return "";
  const auto rel = base::RelPath::Parse(name);
  for (size_t i = 0; i < ids.size(); i++) {
    if (!(ids[i] == *at) || !rel) continue;
    for (Change change :
         {Change::kDownload, Change::kPatchFile, Change::kDeletion, Change::kFullClient}) {
      if ((kKeptFiles[i].changes & uint8_t(change)) && !kept.Has(*rel, change)) {
        return "the system opens " + std::string(kKeptFiles[i].path) + " for " + base::Quote(name) +
               " (" + base::Quote(rel->str()) + "), which change " + std::to_string(int(change)) +
               " may touch";
      }
    }
  }
  return "";
}

}  // namespace applier::testing
