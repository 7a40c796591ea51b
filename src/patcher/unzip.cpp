#include "patcher/unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/relpath.h"
#include "base/strings.h"
#include "applier/applier.h"
#include "platform/file.h"

namespace patcher {
namespace {

constexpr size_t kCopyPiece = 1 << 20;
constexpr int64_t kExtractReportEvery = 8 << 20;

// libzip's texts start with a capital; the launcher's messages do not.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A folder entry by its stored mode, read as the creating system wrote it.
bool storedAsFolder(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attr >> 16) & 0170000) == 0040000;  // S_IFDIR in the Unix mode
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:  // some writers put NTFS here
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// libzip reads the whole central directory when it opens an archive, and it cannot be told to
// stop at a size: a 53 MB ZIP of a million empty files took 460 MiB, and memory grows with the
// archive's list whatever its files hold. The end records that lead libzip to a central directory
// are read here first and held to the bounds. libzip reads every end-of-central-directory signature
// in the last 64 KiB (and the 64-bit end record that one points to), not only the last, so each is
// checked.
base::Status checkDirectorySize(const std::string& archive) {
  platform::File f = TRY(platform::Open(archive, platform::Mode::kRead));
  const uint64_t size = TRY(f.Size());
  // The longest archive comment, the end record and the 64-bit locator before it.
  constexpr uint64_t kTail = 0xFFFF + 22 + 20;
  const uint64_t n = std::min(size, kTail);
  std::vector<unsigned char> tail(n);
  TRY(f.ReadAt(tail.data(), n, size - n));

  auto refuse = [&](uint64_t entries, uint64_t dirSize) -> base::Status {
    if (entries > kMaxZipEntries) {
      return base::Failf("the archive lists {} entries, more than the {} the launcher unpacks",
                         entries, kMaxZipEntries);
    }
    if (dirSize > kMaxZipDirectory) {
      return base::Failf(
          "the archive's central directory takes {} bytes, more than the {} the launcher reads",
          dirSize, kMaxZipDirectory);
    }
    return {};
  };
  for (uint64_t i = 0; i + 22 <= n; i++) {
    if (std::memcmp(&tail[i], "PK\5\6", 4) != 0) continue;
    // A locator right before the record leads to the 64-bit end record, whose counts replace
    // the record's own (those then hold only placeholders).
    if (i >= 20 && std::memcmp(&tail[i - 20], "PK\6\7", 4) == 0) {
      const uint64_t at = le(&tail[i - 20 + 8], 8);
      unsigned char end64[56];
      if (at <= size && size - at >= sizeof end64) {
        TRY(f.ReadAt(end64, sizeof end64, at));
        if (std::memcmp(end64, "PK\6\6", 4) == 0) {
          TRY(refuse(std::max(le(end64 + 24, 8), le(end64 + 32, 8)), le(end64 + 40, 8)));
          continue;
        }
      }
    }
    TRY(refuse(std::max(le(&tail[i + 8], 2), le(&tail[i + 10], 2)), le(&tail[i + 12], 4)));
  }
  return f.Close();
}

struct Item {
  zip_uint64_t index;
  std::string stored;  // the name as the archive holds it, for messages
  base::RelPath rel;
  bool folder;
  zip_stat_t st;
};

uint64_t unpackedMargin(int64_t announced) {
  return std::max<uint64_t>(static_cast<uint64_t>(announced) / 100, uint64_t{1} << 20);
}

// The entries worth unpacking, in central-directory order, after every name has passed the
// folder's rule and the declared sizes their bound.
base::Result<std::vector<Item>> listEntries(zip_t* za, const std::string& archive,
                                            int64_t maxUnpacked) {
  std::vector<Item> items;
  uint64_t declared = 0;
  const applier::KeptFiles kept = applier::KeptFiles::For("");
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0)
      return base::Failf("{}: {}", archive, lowerFirst(zip_strerror(za)));
    std::string stored = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    std::string name = base::ReplaceAll(stored, "\\", "/");
    const bool folder = (!name.empty() && name.back() == '/') || storedAsFolder(za, i);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Only real steps out of the folder are refused: "readme..txt" is an ordinary name.
    auto rel = base::RelPath::Parse(name);
    if (!rel) {
      if (auto why = base::WindowsNameProblem(name); !why.empty())
        return base::Failf("unsafe path in archive: {} ({})", base::Quote(stored), why);
      return base::Failf("unsafe path in archive: {}", base::Quote(stored));
    }
    // The launcher's own files and the archive it merges patches into are its own to make: a
    // full client's copy would replace the running launcher or plant a file every later merge
    // takes for a damaged archive.
    if (kept.Has(*rel, applier::Change::kFullClient)) continue;
    if (!folder) {
      const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      declared = size > UINT64_MAX - declared ? UINT64_MAX : declared + size;
    }
    items.push_back({static_cast<zip_uint64_t>(i), std::move(stored), *std::move(rel), folder, st});
  }
  // The announced figure drives progress and the disk estimate; owners' own tools round it or
  // count folders differently, so only an archive well past it is taken for a bomb.
  if (maxUnpacked != kAnyUnpackedSize &&
      declared > static_cast<uint64_t>(maxUnpacked) + unpackedMargin(maxUnpacked)) {
    return base::Failf(
        "the archive's files come to {} bytes, more than the {} bytes the manifest announces",
        declared, maxUnpacked);
  }
  return items;
}

}  // namespace

base::Status extractZip(const std::string& archive, const std::string& dir,
                        const std::function<void(int64_t)>& progress, int64_t maxUnpacked) {
  TRY(checkDirectorySize(archive));
  int zerr = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string why = lowerFirst(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::Failf("open {}: {}", archive, why);
  }
  const std::vector<Item> items = TRY(listEntries(za.get(), archive, maxUnpacked));

  auto buf = std::make_unique_for_overwrite<char[]>(kCopyPiece);
  platform::Dir root = TRY(platform::Dir::Open(dir, true));
  // Entries of one folder usually lie together, so the last folder walked to is kept for the
  // next entry.
  std::string parentRel = "\x01";  // no folder yet
  platform::Dir parent;

  // What this unpacking wrote, so that an archive refused for its sizes leaves nothing of its
  // own behind.
  std::vector<const base::RelPath*> wrote;
  auto dropWritten = [&] {
    for (const base::RelPath* rel : wrote) {
      if (auto d = root.Walk(rel->str(), false)) (void)d->Remove(rel->Leaf());
    }
  };

  int64_t written = 0;
  for (const Item& it : items) {
    const std::string& name = it.rel.str();
    if (it.folder) {
      TRY(root.Walk(name + "/", true));
      continue;
    }
    if (it.rel.Parent() != parentRel) {
      parent = TRY(root.Walk(name, true));
      parentRel = it.rel.Parent();
    }
    std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za.get(), it.index, 0));
    if (!zf) return base::Failf("{}: {}", name, lowerFirst(zip_strerror(za.get())));
    // Opening for writing never follows a link: one planted under this name is refused.
    platform::File out = TRY(parent.OpenFile(it.rel.Leaf(), platform::Mode::kCreate));
    wrote.push_back(&it.rel);
    const uint64_t declared = (it.st.valid & ZIP_STAT_SIZE) ? it.st.size : 0;
    uint64_t got = 0;
    for (;;) {
      // One byte more than the entry may still give shows a stream that runs past its size.
      const uint64_t room = declared - got + 1;
      const zip_int64_t n = zip_fread(zf.get(), buf.get(), std::min<uint64_t>(kCopyPiece, room));
      if (n < 0) return base::Failf("{}: {}", name, lowerFirst(zip_file_strerror(zf.get())));
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
      if (got > declared) {
        out = platform::File();
        dropWritten();
        return base::Failf("{}: unpacks to more than the {} bytes the archive declares for it",
                           name, declared);
      }
      TRY(out.Write(std::string_view(buf.get(), static_cast<size_t>(n))));
      written += n;
      if (progress && written % kExtractReportEvery < static_cast<int64_t>(kCopyPiece))
        progress(written);
    }
    // Programs packed on Unix-like systems keep their execute permission, as unzip does; without
    // it a client whose game is a native program could not be started after the install.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), it.index, 0, &opsys, &attr) == 0 &&
        (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && ((attr >> 16) & 0111) != 0) {
      (void)out.SetExecutable();
    }
    if (it.st.valid & ZIP_STAT_MTIME) (void)out.SetModTime(it.st.mtime);
    TRY(out.Close());
  }
  // Thousands of files are forced out at once: one sync of the file system costs about what
  // writing them did, one per file would cost a disk round trip each. The state file records
  // the full client only after this.
  TRY(platform::SyncFileSystem(dir));
  if (progress) progress(written);
  return {};
}

}  // namespace patcher
