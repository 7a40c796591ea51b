// GRF fixtures for tests: a hand-rolled builder that can produce every shape of archive,
// including broken ones, independently of the package's own writer; and archives written and
// read with the package's own writer and reader.
#pragma once

#ifdef _WIN32
#include <windows.h>
// windows.h still defines the 16-bit pointer qualifiers, which are ordinary names here.
#undef far
#undef near
#endif
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "grf/grf.h"
#include "platform/file.h"
#include "testutil/files_testutil.h"

namespace grf::testing {

inline std::string Deflate(std::string_view in, int level = Z_BEST_COMPRESSION) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), level);
  out.resize(n);
  return out;
}

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (8 * i));
}
inline void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

struct RawRecord {
  std::string name;  // stored bytes
  uint32_t csize = 0, asize = 0, size = 0;
  uint8_t flags = 1;
  uint64_t offset = 0;
};

// A GRF file laid out field by field. Data blobs are placed where the records say; the table
// goes at tablePos (default: right after the data).
struct RawArchive {
  uint32_t version = 0x200;
  std::string magic;  // default: the one of the version
  uint32_t bias = 0;
  int64_t storedCount = -1;  // default: records + bias + 7
  std::vector<RawRecord> records;
  std::vector<std::pair<uint64_t, std::string>> data;  // offset from byte 46, bytes
  int64_t tablePos = -1;
  std::string table;   // uncompressed records; default: built from records
  std::string packed;  // compressed table; default: Deflate(table)
  int64_t ulen = -1;   // default: table size
  int64_t clen = -1;   // default: packed size
  bool writeTable = true;

  // Adds a file entry whose data is content compressed, placed after the previous data.
  RawRecord& AddFile(std::string name, std::string_view content, uint8_t flags = 1) {
    uint64_t at = 0;
    for (auto& [off, bytes] : data) at = std::max<uint64_t>(at, off + bytes.size());
    std::string stored = Deflate(content);
    RawRecord r{std::move(name),
                uint32_t(stored.size()),
                uint32_t(stored.size()),
                uint32_t(content.size()),
                flags,
                at};
    data.emplace_back(at, std::move(stored));
    records.push_back(r);
    return records.back();
  }

  std::string Records() const {
    std::string t;
    for (const auto& r : records) {
      t += r.name;
      t += '\0';
      Put32(t, r.csize);
      Put32(t, r.asize);
      Put32(t, r.size);
      t += static_cast<char>(r.flags);
      if (version == 0x300) {
        Put64(t, r.offset);
      } else {
        Put32(t, static_cast<uint32_t>(r.offset));
      }
    }
    return t;
  }

  // Writes the archive at its offsets, so positions far beyond 4 GiB stay sparse.
  void WriteTo(const std::string& path) const {
    std::string t = table.empty() ? Records() : table;
    std::string p = packed.empty() ? Deflate(t, Z_DEFAULT_COMPRESSION) : packed;
    uint64_t end = 0;
    for (auto& [off, bytes] : data) end = std::max<uint64_t>(end, off + bytes.size());
    uint64_t tpos = tablePos >= 0 ? uint64_t(tablePos) : end;

    std::string h = magic;
    if (h.empty())
      h = version == 0x300 ? std::string("Event Horizon\0\0\0", 16)
                           : std::string("Master of Magic\0", 16);
    h.resize(30, '\0');
    uint32_t count =
        static_cast<uint32_t>(storedCount >= 0 ? storedCount : int64_t(records.size()) + bias + 7);
    if (version == 0x300 || (magic.size() && magic[0] == 'E')) {
      Put64(h, tpos);
    } else {
      Put32(h, static_cast<uint32_t>(tpos));
      Put32(h, bias);
    }
    Put32(h, count);
    Put32(h, version);

    std::string th;
    if (version == 0x300) Put32(th, 0);
    Put32(th, static_cast<uint32_t>(clen >= 0 ? clen : int64_t(p.size())));
    Put32(th, static_cast<uint32_t>(ulen >= 0 ? ulen : int64_t(t.size())));
    th += p;

    auto f = platform::Open(path, platform::Mode::kCreate);
    if (!f) std::abort();
    auto put = [&](const std::string& b, uint64_t at) {
      if (!f->WriteAt(b.data(), b.size(), at)) std::abort();
    };
    put(h, 0);
    for (auto& [off, bytes] : data) put(bytes, 46 + off);
    if (writeTable) put(th, 46 + tpos);
    if (!f->Close()) std::abort();
  }
};

using ::testutil::ReadAll;

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes a GRF archive with the package's writer; throws on failure.
inline void WriteGRF(const std::string& path, const Files& files) {
  auto fd = platform::Open(path, platform::Mode::kCreate);
  if (!fd) throw std::runtime_error(fd.error().Message());
  auto w = grf::NewWriter(*fd);
  if (!w) throw std::runtime_error(w.error().Message());
  for (const auto& [name, content] : files) {
    if (auto st = w->Add(name, content); !st) throw std::runtime_error(st.error().Message());
  }
  if (auto st = w->Close(); !st) throw std::runtime_error(st.error().Message());
}

// Entry name -> content; {"<error>", message} when the archive does not open.
inline std::map<std::string, std::string> ReadGRF(const std::string& path) {
  auto a = grf::Open(path);
  if (!a) return {{"<error>", a.error().Message()}};
  std::map<std::string, std::string> out;
  for (const auto& e : a->Entries()) {
    auto content = a->Read(e);
    out[e.Name] = content ? *content : "<error>";
  }
  return out;
}

// Open files (and, on Windows, other kernel handles) of this process.
inline int OpenFdCount() {
#ifdef _WIN32
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return static_cast<int>(n);
#else
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
#endif
}

}  // namespace grf::testing
