// GRF archives: the game client's resource archive format.
//
// Archive reads versions 0x200 and 0x300; Writer produces version 0x200 (32-bit sizes and
// positions, CP949 names); Merge rewrites an archive through "<path>.tmp" and swaps it in.
//
// An Archive has no lock, but every read is a positioned read (pread) on its read-only
// descriptor, so concurrent Read calls on one Archive do not disturb each other. A Writer
// belongs to one thread. Merge takes no lock: callers run one merge per archive at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace grf {

namespace detail {
struct Access;
}

// Merge could not read the archive it was to change (not a GRF file, a damaged table, ...).
inline constexpr base::ErrorId ErrUnreadable{"the archive cannot be read"};

// No record needs more table than this (it allows a name of nearly 500 bytes): Open refuses a
// table that declares more for its records before inflating it, and Writer never writes one.
inline constexpr uint32_t kMaxRecordSize = 512;

// Bounds on a file table that Open holds an archive to. The table is inflated whole and every
// record becomes an Entry, so without bounds a patch of 160 KB could declare a table of 64 MiB
// and 3.7 million records and take 276 MiB to open (up to 4 GiB of table).
struct TableLimits {
  uint32_t records = UINT32_MAX;
  uint32_t bytes = UINT32_MAX;
};
// A patch from the server lists tens to thousands of files; these bounds lie far above that and
// as high as a run can afford: applying a patch holds each record about a dozen times over (the
// applier's plan, the merge, the new table), and a patch at both bounds peaks under 60 MiB. The
// launcher's own archive has no such bound: it holds what every patch added over the years,
// and refusing it would strand the player's client.
inline constexpr TableLimits kPatchLimits{1 << 15, 2 << 20};

// Flag bits of a table record.
inline constexpr uint8_t kFlagFile = 0x01;
inline constexpr uint8_t kFlagEncrypted = 0x02 | 0x04;

// One file of an archive. A plain value, copied freely.
struct Entry {
  std::string Name;  // UTF-8, separators as stored (backslash in archives we write)
  uint32_t CompressedSize = 0;
  uint32_t AlignedSize = 0;
  uint32_t Size = 0;
  uint8_t Flags = 0;

  // Where the stored bytes lie; records that share stored bytes share it.
  uint64_t DataOffset() const { return offset; }

 private:
  friend class Archive;
  friend class Writer;
  friend struct detail::Access;
  uint64_t offset = 0;  // data position counted from the end of the 46-byte header
};

// An open archive. Owns its descriptor from Open until Close (or destruction).
class Archive {
 public:
  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() = default;

  // Files in table order; directories are not listed.
  const std::vector<Entry>& Entries() const { return entries_; }
  // The entry's content, inflated. A failure leaves the archive usable.
  base::Result<std::string> Read(const Entry& e) const;
  // The entry's content, inflated piece by piece into sink (at most 64 KiB at a time), so
  // that an entry of any size passes through a bounded buffer. exact: the stream must end
  // after exactly Size bytes, and one that stops short or goes on fails; otherwise Read's rule
  // holds (a short stream is the shorter content, a longer one is cut at Size). sink never
  // sees a byte past Size; its errors end the stream and are returned unchanged.
  using Sink = std::function<base::Status(std::string_view)>;
  base::Status Stream(const Entry& e, const Sink& sink, bool exact = true) const;
  // Stream with nothing kept: proves that the entry inflates to exactly its Size.
  base::Status Check(const Entry& e) const { return Stream(e, nullptr); }
  // Closes the file and reports what the operating system said.
  base::Status Close();

 private:
  friend base::Result<Archive> Open(const std::string& path, TableLimits limits);
  friend struct detail::Access;
  Archive(platform::File f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}

  // The stored bytes of an entry, exactly CompressedSize of them, not inflated.
  base::Result<std::string> readRaw(const Entry& e) const;

  platform::File f_;
  std::string path_;
  std::vector<Entry> entries_;
};

// Opens path read-only and reads its table. On failure nothing stays open; a missing file
// fails with an error that base::Is(err, platform::ErrNotExist) recognises.
base::Result<Archive> Open(const std::string& path, TableLimits limits = {});

// The identity of a name inside an archive: "/" becomes a backslash, then Unicode simple
// lower-casing. Keys compare byte by byte.
std::string Key(std::string_view name);

// The stored (CP949) form of a UTF-8 name. A name that was mis-decoded as Latin-1 (one
// character per CP949 byte) is brought back to its original bytes. Fails with
// "name cannot be encoded as CP949".
base::Result<std::string> EncodeName(std::string_view name);

// Writes a version 0x200 archive to a file that it does not own, which must be positioned at the
// start of a new, empty file.
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  // Compresses content at level 9 and stores it under name. A later name with the same Key
  // replaces the earlier entry (its bytes stay in the file, unreferenced).
  base::Status Add(std::string_view name, std::string_view content);
  // Writes the table and the header. Does not close the file.
  base::Status Close();

 private:
  friend base::Result<Writer> NewWriter(platform::File& f);
  friend struct detail::Access;
  explicit Writer(platform::File& f) : f_(&f) {}

  // Stores bytes that already are a zlib stream of size bytes, unchanged.
  base::Status addCompressed(std::string_view name, std::string_view stored, uint32_t size);
  // Refuses data that would push the data area to 4 GiB, which 32-bit positions cannot hold.
  base::Status reserve(std::string_view name, uint64_t n) const;
  // Records an entry whose stored bytes were just written at offset.
  void record(std::string_view name, uint32_t compressed, uint32_t size, uint32_t offset);

  platform::File* f_;
  std::vector<Entry> entries_;
  uint32_t pos_ = 0;  // data bytes written after the header: the offset of the next entry
  std::unordered_map<std::string, size_t> keys_;
  std::optional<base::Error> err_;  // first write failure of the data area; sticky
};

// Writes the 46 placeholder bytes of the header to f and returns a writer on it.
base::Result<Writer> NewWriter(platform::File& f);

// A file for Merge to add: either its content, compressed by the merge, or an entry of
// another open archive whose stored stream is copied unchanged, without inflating or
// recompressing it. The caller vouches for such an entry with Archive::Check first, and keeps
// the archive open until the merge returns.
struct NewFile {
  std::string content;
  const Archive* from = nullptr;
  Entry entry;  // from's entry when from is set
};

// Rewrites the archive at path (which need not exist): every old entry whose Key is neither in
// deletes nor among the Keys of files survives, copied as stored bytes, and every file of files
// is added. Names may use "/" or backslash and any letter case. On failure the archive at path
// is left as it was. An old archive that cannot be read fails with ErrUnreadable and the
// reader's message.
base::Status MergeFiles(const std::string& path, const std::map<std::string, NewFile>& files,
                        const std::vector<std::string>& deletes);
// MergeFiles with every new file given as content.
base::Status Merge(const std::string& path, const std::map<std::string, std::string>& files,
                   const std::vector<std::string>& deletes);

// Removes what a merge killed between swapping its new archive in and deleting the old one
// leaves beside path: the old archive, as large as the archive itself. The next merge reuses
// that file, so this is for runs that may not merge again.
void RemoveMergeLeftover(const std::string& path);

}  // namespace grf
