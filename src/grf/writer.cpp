/*
 * Writes version 0x200 archives front to back: room for the header, the deflated files, the table
 * and finally the real header. NewWriter must come first and Close last, with the Add calls
 * between them appending at the file's current position. pos_ counts the data bytes written so
 * far, entries_ and keys_ hold the table until Close, and err_ keeps the first failed data write
 * so that later calls return it.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "grf/grf.h"
#include "grf/internal.h"

namespace grf {
namespace {

// Data before the table must stay below this: positions and the table position are 32 bits.
constexpr uint64_t kDataLimit = uint64_t(1) << 32;

std::string slashes(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

base::Result<std::string> Deflate(std::string_view in, int level) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out;
  int r = Z_OK;
  // n goes in as the buffer's capacity, compressBound's worst case, and comes out as the length
  // used. The callback returns it as the string's final size.
  out.resize_and_overwrite(n, [&](char* p, size_t) -> size_t {
    r = compress2(reinterpret_cast<Bytef*>(p), &n, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), level);
    return r == Z_OK ? n : 0;
  });
  if (r != Z_OK) return base::Failf("zlib: compression failed ({})", r);
  return out;
}

// The zeros hold the header's place until Close. The Writer keeps using f, which must outlive it.
base::Result<Writer> NewWriter(platform::File& f) {
  const char zeros[kHeaderSize] = {};
  TRY(f.Write(std::string_view(zeros, sizeof zeros)));
  return Writer(f);
}

base::Status Writer::reserve(std::string_view name, uint64_t n) const {
  // The sum is 64 bits wide, so it cannot wrap. With pos_ at 4294967291, 4 more bytes pass and 5
  // are refused.
  if (pos_ + n >= kDataLimit) {
    return base::Failf("{}: archive would reach 4 GiB, more than a GRF archive can hold", name);
  }
  return {};
}

void Writer::record(std::string_view name, uint32_t compressed, uint32_t size, uint32_t offset) {
  Entry e;
  e.Name = slashes(name);
  e.CompressedSize = e.AlignedSize = compressed;
  e.Size = size;
  e.Flags = kFlagFile;
  e.offset = offset;
  // Key ignores case and slash direction: "data/Foo.txt" and "DATA\\foo.txt" share one slot, and
  // the later spelling wins.
  auto [it, fresh] = keys_.try_emplace(Key(e.Name), entries_.size());
  if (fresh) {
    entries_.push_back(std::move(e));
  } else {
    entries_[it->second] = std::move(e);  // the old bytes stay behind, unreferenced
  }
}

base::Status Writer::addCompressed(std::string_view name, std::string_view stored, uint32_t size) {
  if (err_) return base::Fail(*err_);
  // Checked before writing, so a refusal leaves file and pos_ untouched and is not kept in err_.
  TRY(reserve(name, stored.size()));
  if (auto st = f_->Write(stored); !st) {
    // Part of the data may be on disk, so pos_ can no longer be relied on for later entries.
    err_ = st.error();
    return st;
  }
  const uint32_t at = pos_;
  pos_ += static_cast<uint32_t>(stored.size());
  record(name, static_cast<uint32_t>(stored.size()), size, at);
  return {};
}

base::Result<std::string> DeflateFile(std::string_view name, std::string_view content) {
  if (content.size() > UINT32_MAX) return base::Failf("{}: file too large for a GRF archive", name);
  return Deflate(content, Z_BEST_COMPRESSION);
}

base::Status Writer::Add(std::string_view name, std::string_view content) {
  if (err_) return base::Fail(*err_);
  std::string stored = TRY(DeflateFile(name, content));
  return addCompressed(name, stored, static_cast<uint32_t>(content.size()));
}

base::Status Writer::Close() {
  if (err_) return base::Fail(*err_);

  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(keys_.size());
  for (const auto& [key, index] : keys_) order.emplace_back(key, index);
  // Gives the table an order that depends on the keys alone, not on how they were added.
  std::sort(order.begin(), order.end());

  std::string table;
  for (const auto& [key, index] : order) {
    const Entry& e = entries_[index];
    std::string name = TRY_WRAP(EncodeName(e.Name), e.Name);
    table += name;
    table += '\0';
    append32(table, e.CompressedSize);
    append32(table, e.AlignedSize);
    append32(table, e.Size);
    table += static_cast<char>(e.Flags);
    append32(table, static_cast<uint32_t>(e.offset));
  }
  // An archive the reader would refuse is never written: the launcher could not open it again.
  const uint64_t cap = std::min<uint64_t>(
      UINT32_MAX, std::max<uint64_t>(order.size(), 1) * uint64_t(kMaxRecordSize));
  // A record takes its name plus 18 bytes: a 494-byte name gives 512 and fits, 495 is refused.
  if (table.size() > cap) {
    return base::Failf("file table too large for a GRF archive: {} records in {} bytes (at most {})",
                       order.size(), table.size(), cap);
  }
  std::string packed = TRY(Deflate(table, Z_DEFAULT_COMPRESSION));
  std::string th;
  append32(th, static_cast<uint32_t>(packed.size()));
  append32(th, static_cast<uint32_t>(table.size()));
  TRY(f_->Write(th));
  TRY(f_->Write(packed));

  char h[kHeaderSize] = {};
  std::memcpy(h, kMagic200, sizeof kMagic200);
  // Counted from the end of the header, which is why writing the table does not advance pos_.
  put32(h + 30, pos_);
  put32(h + 34, 0);
  // Readers subtract the bias and 7, so three entries are stored as 10.
  put32(h + 38, static_cast<uint32_t>(entries_.size() + 7));
  put32(h + 42, kVersion200);
  // Comes last: if an earlier step fails, the file still starts with zeros and does not open as an
  // archive.
  return f_->WriteAt(h, sizeof h, 0);
}

}  // namespace grf
