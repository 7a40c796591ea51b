// Helpers shared by the reader, the writer and the merge. Not part of the package's API.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "grf/grf.h"

namespace grf {

inline constexpr uint64_t kHeaderSize = 46;
inline constexpr char kMagic200[16] = "Master of Magic";  // with its zero byte: 16 bytes
inline constexpr char kMagic300[14] = "Event Horizon";    // with its zero byte: 14 bytes
inline constexpr uint32_t kVersion200 = 0x200;
inline constexpr uint32_t kVersion300 = 0x300;

inline uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
inline uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
inline void append32(std::string& s, uint32_t v) {
  char b[4];
  put32(b, v);
  s.append(b, 4);
}

// How to treat a stream that still has data after `limit` bytes of output.
enum class StreamEnd {
  // Stop at the limit and look no further (the table: exactly its length is read).
  kIgnore,
  // Check that the stream ends where it should: a cut-off or a bad checksum behind the last
  // byte is damage. A stream that goes on past the limit is simply cut at the limit.
  kVerify,
};

// Inflates the zlib stream `in` into at most `limit` bytes. A stream that ends cleanly before
// the limit gives the shorter output. The output buffer is never sized beyond what `in` could
// possibly inflate to, so a hostile limit cannot force a huge allocation.
base::Result<std::string> Inflate(std::string_view in, uint64_t limit, StreamEnd end);

// zlib stream of in at the given level.
base::Result<std::string> Deflate(std::string_view in, int level);
// What Writer::Add stores for a file: its content at the best compression level.
base::Result<std::string> DeflateFile(std::string_view name, std::string_view content);

namespace detail {
// Package-internal access for the merge, the tests, the fuzz target and the benchmark.
struct Access {
  static uint64_t Offset(const Entry& e) { return e.offset; }
  static void SetOffset(Entry& e, uint64_t off) { e.offset = off; }
  static base::Result<std::string> ReadRaw(const Archive& a, const Entry& e) {
    return a.readRaw(e);
  }
  static base::Status AddCompressed(Writer& w, std::string_view name, std::string_view stored,
                                    uint32_t size) {
    return w.addCompressed(name, stored, size);
  }
  static const platform::File& File(const Archive& a) { return a.f_; }
  static base::Status Reserve(const Writer& w, std::string_view name, uint64_t n) {
    return w.reserve(name, n);
  }
  static std::optional<base::Error>& Err(Writer& w) { return w.err_; }
  static uint32_t& Pos(Writer& w) { return w.pos_; }
  static void Record(Writer& w, std::string_view name, uint32_t compressed, uint32_t size,
                     uint32_t offset) {
    w.record(name, compressed, size, offset);
  }
};
}  // namespace detail

}  // namespace grf
