#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "grf/grf.h"
#include "grf/internal.h"

namespace grf {
namespace {

using Access = detail::Access;

// Copies n bytes at offset `from` of in to the current position of out, in the kernel when
// it can (no trip through user memory, and reflinks on file systems that share extents).
base::Status copyRange(int in, uint64_t from, int out, uint64_t n, const std::string& inPath,
                       const std::string& outPath) {
  auto off = static_cast<off64_t>(from);
  while (n > 0) {
    ssize_t r = ::copy_file_range(in, &off, out, nullptr, std::min<uint64_t>(n, 1 << 30), 0);
    if (r > 0) {
      n -= static_cast<uint64_t>(r);
      continue;
    }
    if (r == 0) return base::Failf("read {}: unexpected end of file", inPath);
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EPERM) {
      return base::Fail(base::ErrnoError("copy", inPath + " " + outPath, errno));
    }
    // No kernel copy between these files: go through one bounded buffer.
    constexpr size_t kBuf = 1 << 20;
    auto buf = std::make_unique<char[]>(kBuf);
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kBuf));
      TRY(base::ReadFullAt(in, buf.get(), k, static_cast<uint64_t>(off), inPath));
      TRY(base::WriteAll(out, std::string_view(buf.get(), k), outPath));
      off += static_cast<off64_t>(k);
      n -= k;
    }
  }
  return {};
}

// Everything between starting the writer and closing the temporary file. Any error here means
// the temporary file is thrown away and the old archive was never touched.
base::Status build(const std::string& path, const std::map<std::string, std::string>& files,
                   const std::unordered_set<std::string>& drop, Writer& w, base::UniqueFd& out,
                   const std::string& tmp, int outFd) {
  // Compressing the new files is the merge's one real computation. Done on a second thread
  // while the kernel copies the surviving entries, it costs next to nothing on the clock.
  auto deflateAll = [&files] {
    std::vector<base::Result<std::string>> out;
    out.reserve(files.size());
    for (const auto& [name, content] : files) out.push_back(DeflateFile(name, content));
    return out;
  };
  std::future<std::vector<base::Result<std::string>>> packed;
  try {
    packed = std::async(files.size() > 0 ? std::launch::async : std::launch::deferred, deflateAll);
  } catch (const std::system_error&) {
    packed = std::async(std::launch::deferred, deflateAll);  // no thread to be had: do it inline
  }

  std::optional<Archive> old;
  if (auto a = Open(path)) {
    old.emplace(std::move(*a));
  } else if (!base::Is(a.error(), base::ErrNotExist)) {
    return base::Fail(a.error());
  }

  if (old) {
    // Survivors in table order; a later record with the same key wins, as it would had each
    // been stored in turn.
    std::vector<const Entry*> keep;
    std::unordered_map<std::string, size_t> slot;
    for (const Entry& e : old->Entries()) {
      std::string key = Key(e.Name);
      if (drop.contains(key)) continue;
      if (e.Flags & kFlagEncrypted)
        return base::Failf("{}: encrypted entries are not supported", e.Name);
      auto [it, fresh] = slot.try_emplace(std::move(key), keep.size());
      if (fresh) {
        keep.push_back(&e);
      } else {
        keep[it->second] = &e;
      }
    }

    // Copy in data order so that entries lying back to back go as one run: a merge then costs
    // about one sequential copy of the old archive, however many entries it holds.
    std::stable_sort(keep.begin(), keep.end(), [](const Entry* a, const Entry* b) {
      return Access::Offset(*a) < Access::Offset(*b);
    });
    struct stat st {};
    if (::fstat(Access::Fd(*old), &st) != 0)
      return base::Fail(base::ErrnoError("stat", path, errno));
    const auto size = static_cast<uint64_t>(st.st_size);
    for (size_t i = 0; i < keep.size();) {
      const uint64_t start = Access::Offset(*keep[i]);
      uint64_t end = start;
      size_t j = i;
      for (; j < keep.size() && Access::Offset(*keep[j]) == end; j++) {
        const Entry& e = *keep[j];
        if (end > UINT64_MAX - kHeaderSize - e.CompressedSize ||
            kHeaderSize + end + e.CompressedSize > size) {
          return base::Failf("{}: read {}: unexpected end of file", e.Name, path);
        }
        end += e.CompressedSize;
      }
      TRY(Access::Reserve(w, keep[i]->Name, end - start));
      auto& err = Access::Err(w);
      if (err) return base::Fail(*err);
      if (auto c = copyRange(Access::Fd(*old), kHeaderSize + start, outFd, end - start, path, tmp);
          !c) {
        err = base::Wrap(c.error(), keep[i]->Name);
        return base::Fail(*err);
      }
      for (; i < j; i++) {
        const Entry& e = *keep[i];
        Access::Record(w, e.Name, e.CompressedSize, e.Size,
                       static_cast<uint32_t>(Access::Pos(w) + (Access::Offset(e) - start)));
      }
      Access::Pos(w) += static_cast<uint32_t>(end - start);
    }
    TRY(old->Close());
  }

  // std::map already orders the names byte by byte, as the caller wrote them.
  auto streams = packed.get();
  size_t k = 0;
  for (const auto& [name, content] : files) {
    const std::string stored = TRY(std::move(streams[k++]));
    TRY(Access::AddCompressed(w, name, stored, static_cast<uint32_t>(content.size())));
  }
  TRY(w.Close());
  return out.Close(tmp);
}

// Puts the new archive at path so that there is an archive there at every moment: removing the
// old one first would leave a window in which a crash loses it (the next merge would take the
// archive for absent and truncate the only copy left in the temporary file). Exchanging the
// two names does that as rename(2) would, but rename over an existing file makes ext4 force
// out the whole new file before returning, which costs more than the copy itself.
base::Status swapIn(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The old archive now sits under the temporary name. Should removing it fail, it is only
    // space: the next merge truncates that file.
    ::unlink(tmp.c_str());
    return {};
  }
  // No old archive to exchange with, or no exchange on this file system: a plain rename.
  if (auto st = base::Rename(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return {};
}

std::string tmpPath(const std::string& path) { return path + ".tmp"; }

}  // namespace

void RemoveMergeLeftover(const std::string& path) { ::unlink(tmpPath(path).c_str()); }

base::Status Merge(const std::string& path, const std::map<std::string, std::string>& files,
                   const std::vector<std::string>& deletes) {
  std::unordered_set<std::string> drop;
  for (const auto& d : deletes) drop.insert(Key(d));
  for (const auto& [name, content] : files) drop.insert(Key(name));

  const std::string tmp = tmpPath(path);
  base::UniqueFd out = TRY(base::OpenFile(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666));
  const int outFd = out.get();
  // A failed placeholder write leaves the temporary file for the next merge to truncate.
  Writer w = TRY(NewWriter(outFd, tmp));
  if (auto st = build(path, files, drop, w, out, tmp, outFd); !st) {
    out.reset();
    ::unlink(tmp.c_str());
    return st;
  }
  return swapIn(tmp, path);
}

}  // namespace grf
