#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/file.h"
#include "grf/grf.h"
#include "grf/internal.h"
#include "platform/platform.h"
#include "base/scope.h"

namespace grf {
namespace {

// Deflate cannot expand input by more than about 1032:1, so no valid stream of n bytes can
// inflate beyond this; sizing buffers by it keeps a lying size field from allocating blindly.
uint64_t inflateBound(uint64_t n) { return n * 1033 + 64; }

base::Error zlibError(int code, const z_stream& zs) {
  switch (code) {
    case Z_NEED_DICT:
      return base::Error("zlib: stream needs a preset dictionary");
    case Z_MEM_ERROR:
      return base::Error("zlib: out of memory");
    case Z_BUF_ERROR:
      return base::Error("unexpected end of zlib stream");
    default:
      return base::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid stream"));
  }
}

// The file's size now; reads that would pass it fail before anything is allocated for them.
base::Status readAt(const platform::File& f, std::string& buf, uint64_t n, uint64_t off,
                    uint64_t size, const std::string& path) {
  if (off > size || n > size - off) return base::Failf("read {}: unexpected end of file", path);
  // libstdc++ 12 hands the callback the capacity rather than n, so n is captured instead.
  buf.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  return f.ReadAt(buf.data(), n, off);
}

}  // namespace

base::Result<std::string> Inflate(std::string_view in, uint64_t limit, StreamEnd end) {
  z_stream zs{};
  int r = inflateInit(&zs);
  if (r != Z_OK) return base::Fail(zlibError(r, zs));
  base::ScopeExit release{[&] { inflateEnd(&zs); }};

  // Entry and table sizes are 32-bit fields, so both fit zlib's unsigned counters.
  const uint64_t cap = std::min<uint64_t>({limit, inflateBound(in.size()), UINT32_MAX});
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size(), UINT32_MAX));
  std::string out;
  base::Status st;
  bool full = false;
  out.resize_and_overwrite(cap, [&](char* p, size_t) -> size_t {
    zs.next_out = reinterpret_cast<Bytef*>(p);
    zs.avail_out = static_cast<uInt>(cap);
    for (;;) {
      r = inflate(&zs, Z_NO_FLUSH);
      if (r == Z_STREAM_END) break;
      if ((r == Z_OK || r == Z_BUF_ERROR) && zs.avail_out == 0) {
        full = true;
        break;
      }
      if (r == Z_OK) continue;
      st = base::Fail(zlibError(r, zs));
      break;
    }
    return cap - zs.avail_out;
  });
  TRY(st);
  if (!full) return out;

  if (end == StreamEnd::kIgnore) {
    // Even an empty result needs a stream that at least starts like one.
    if (zs.total_in < 2) return base::Fail(zlibError(Z_BUF_ERROR, zs));
    return out;
  }
  // Look one byte beyond the limit: either the stream goes on (it is cut at the limit) or it
  // has to end right here with a good checksum.
  for (;;) {
    char probe;
    zs.next_out = reinterpret_cast<Bytef*>(&probe);
    zs.avail_out = 1;
    r = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0) return out;
    if (r == Z_STREAM_END) return out;
    if (r == Z_OK) continue;
    return base::Fail(zlibError(r, zs));
  }
}

base::Result<Archive> Open(const std::string& path, TableLimits limits) {
  platform::File fd = TRY(platform::Open(path, platform::Mode::kRead));
  // From here on every return drops the archive, which closes the file.
  Archive a(std::move(fd), path);
  const platform::File& f = a.f_;

  char h[kHeaderSize];
  TRY_WRAP(f.ReadAt(h, sizeof h, 0), "read header");
  const uint32_t version = le32(h + 42);
  uint64_t headerLen, tablePos;
  unsigned offsetWidth;
  int64_t count;
  if (std::memcmp(h, kMagic200, sizeof kMagic200) == 0) {
    if (version != kVersion200) return base::Failf("unsupported GRF version 0x{:x}", version);
    headerLen = 8;
    offsetWidth = 4;
    tablePos = le32(h + 30);
    count = int64_t(le32(h + 38)) - int64_t(le32(h + 34)) - 7;
  } else if (std::memcmp(h, kMagic300, sizeof kMagic300) == 0) {
    if (version != kVersion300) return base::Failf("unsupported GRF version 0x{:x}", version);
    headerLen = 12;
    offsetWidth = 8;
    tablePos = le64(h + 30);
    count = int64_t(le32(h + 38)) - 7;
  } else {
    return base::Fail("not a GRF file");
  }
  if (count < 0) return base::Fail("corrupt GRF header (file count)");
  if (count > limits.records) {
    return base::Failf("GRF table of {} records, more than the {} the launcher reads", count,
                       limits.records);
  }

  if (tablePos > UINT64_MAX - kHeaderSize - headerLen)
    return base::Fail("read table: position out of range");
  const uint64_t tableAt = kHeaderSize + tablePos;
  char th[12];
  TRY_WRAP(f.ReadAt(th, headerLen, tableAt), "read table");
  const uint32_t clen = le32(th + headerLen - 8);
  const uint32_t ulen = le32(th + headerLen - 4);
  // Checked before anything is read or inflated. Even an archive that lists nothing may carry
  // one record's worth of table.
  const uint64_t tableCap =
      std::min<uint64_t>(limits.bytes, uint64_t(std::max<int64_t>(count, 1)) * kMaxRecordSize);
  if (ulen > tableCap) {
    return base::Failf("table: {} bytes, more than the {} the launcher reads for {} record(s)",
                       ulen, tableCap, count);
  }
  const uint64_t size = TRY_WRAP(f.Size(), "read table");
  std::string packed;
  TRY_WRAP(readAt(f, packed, clen, tableAt + headerLen, size, path), "read table");
  std::string table = TRY_WRAP(Inflate(packed, ulen, StreamEnd::kIgnore), "table");
  packed = std::string();
  if (table.size() < ulen) return base::Fail("table: unexpected end of zlib stream");

  const size_t fixed = 17 + (offsetWidth - 4);  // after the name's zero byte
  // Every record takes at least fixed+1 bytes, which bounds what a lying count can reserve.
  a.entries_.reserve(static_cast<size_t>(std::min<uint64_t>(count, table.size() / (fixed + 1))));
  size_t pos = 0;
  while (count > 0 && pos < table.size()) {
    const size_t zero = table.find('\0', pos);
    if (zero == std::string::npos || table.size() - zero - 1 < fixed)
      return base::Fail("corrupt GRF table");
    const char* p = table.data() + zero + 1;
    const uint8_t flags = static_cast<uint8_t>(p[12]);
    if (flags & kFlagFile) {
      Entry e;
      e.Name = platform::CP949ToUTF8(std::string_view(table).substr(pos, zero - pos));
      e.CompressedSize = le32(p);
      e.AlignedSize = le32(p + 4);
      e.Size = le32(p + 8);
      e.Flags = flags;
      detail::Access::SetOffset(e, offsetWidth == 4 ? le32(p + 13) : le64(p + 13));
      a.entries_.push_back(std::move(e));
    }
    count--;
    pos = zero + 1 + fixed;
  }
  return a;
}

base::Result<std::string> Archive::readRaw(const Entry& e) const {
  const uint64_t size = TRY(f_.Size());
  std::string buf;
  if (e.offset > UINT64_MAX - kHeaderSize)
    return base::Failf("read {}: unexpected end of file", path_);
  TRY(readAt(f_, buf, e.CompressedSize, kHeaderSize + e.offset, size, path_));
  return buf;
}

base::Result<std::string> Archive::Read(const Entry& e) const {
  std::string raw = TRY_WRAP(readRaw(e), e.Name);
  return base::WrapResult(Inflate(raw, e.Size, StreamEnd::kVerify), e.Name);
}

base::Status Archive::Stream(const Entry& e, const Sink& sink, bool exact) const {
  constexpr size_t kPiece = 64 << 10;
  auto fail = [&](base::Error err) { return base::Fail(base::Wrap(std::move(err), e.Name)); };
  const uint64_t size = TRY_WRAP(f_.Size(), e.Name);
  if (e.offset > UINT64_MAX - kHeaderSize || kHeaderSize + e.offset > size ||
      e.CompressedSize > size - kHeaderSize - e.offset) {
    return fail(base::Error(fmt::format("read {}: unexpected end of file", path_)));
  }

  z_stream zs{};
  if (int r = inflateInit(&zs); r != Z_OK) return fail(zlibError(r, zs));
  base::ScopeExit release{[&] { inflateEnd(&zs); }};

  auto in = std::make_unique_for_overwrite<char[]>(kPiece);
  auto out = std::make_unique_for_overwrite<char[]>(kPiece);
  uint64_t at = kHeaderSize + e.offset;
  uint64_t left = e.CompressedSize;  // stored bytes not yet read
  uint64_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
      TRY_WRAP(f_.ReadAt(in.get(), n, at), e.Name);
      at += n;
      left -= n;
      zs.next_in = reinterpret_cast<Bytef*>(in.get());
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(kPiece);
    const int r = inflate(&zs, Z_NO_FLUSH);
    const size_t got = kPiece - zs.avail_out;
    if (got > e.Size - produced && !exact) {
      // Read's rule: a stream that goes on is cut at Size.
      if (sink && e.Size > produced)
        TRY(sink(std::string_view(out.get(), static_cast<size_t>(e.Size - produced))));
      return {};
    }
    if (got > e.Size - produced) {
      return fail(base::Error(
          fmt::format("inflates to more than the {} bytes its record declares", e.Size)));
    }
    if (got > 0 && sink) TRY(sink(std::string_view(out.get(), got)));
    produced += got;
    if (r == Z_STREAM_END) break;
    if (r == Z_OK) continue;
    if (r == Z_BUF_ERROR && got == 0 && zs.avail_in == 0 && left == 0)
      return fail(zlibError(Z_BUF_ERROR, zs));  // the stored bytes end before the stream does
    if (r == Z_BUF_ERROR) continue;
    return fail(zlibError(r, zs));
  }
  if (produced != e.Size && exact) {
    return fail(base::Error(
        fmt::format("inflates to {} bytes, not the {} its record declares", produced, e.Size)));
  }
  return {};
}

base::Status Archive::Close() { return f_.Close(); }

}  // namespace grf
