#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "grf/grf.h"
#include "grf/internal.h"
#include "platform/file.h"

namespace grf {
namespace {

using Access = detail::Access;

// Pushes the copied runs toward the disk from a thread of its own while the next runs are
// copied, so the disk's work overlaps the copy instead of following it, and the sync before
// the swap finds little left. Starting writeback can block for as long as the copy takes,
// which is why it is not done in line. Without a thread to be had, the sync does it all.
class Writeback {
 public:
  // The piece handed over at a time: large enough to be written in long runs, small enough
  // that the disk starts early.
  static constexpr uint64_t kPiece = 64 << 20;

  explicit Writeback(const platform::File& f) : f_(f) {
    try {
      t_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Writeback() { Finish(); }
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  void Push(uint64_t offset, uint64_t length) {
    if (!t_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      todo_.push_back({offset, length});
    }
    cv_.notify_one();
  }

  // Waits until every range pushed has been started.
  void Finish() {
    if (!t_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    t_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !todo_.empty(); });
      if (todo_.empty()) return;
      auto [offset, length] = todo_.front();
      todo_.pop_front();
      lock.unlock();
      f_.StartWriteback(offset, length);
      lock.lock();
    }
  }

  const platform::File& f_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, uint64_t>> todo_;
  bool done_ = false;
  std::thread t_;
};

// Copies e's stored stream from another archive into the writer's file unchanged, in the
// kernel: an entry of any size passes without being held in memory.
base::Status copyStored(const Archive& from, const Entry& e, const std::string& name, Writer& w,
                        platform::File& out) {
  const platform::File& in = Access::File(from);
  const uint64_t size = TRY(in.Size());
  const uint64_t off = Access::Offset(e);
  if (off > UINT64_MAX - kHeaderSize || kHeaderSize + off > size ||
      e.CompressedSize > size - kHeaderSize - off) {
    return base::Failf("{}: read {}: unexpected end of file", e.Name, in.Path());
  }
  TRY(Access::Reserve(w, name, e.CompressedSize));
  auto& err = Access::Err(w);
  if (err) return base::Fail(*err);
  if (auto c = platform::CopyRange(in, kHeaderSize + off, out, e.CompressedSize); !c) {
    err = base::Wrap(c.error(), name);
    return base::Fail(*err);
  }
  const uint32_t at = Access::Pos(w);
  Access::Pos(w) += e.CompressedSize;
  Access::Record(w, name, e.CompressedSize, e.Size, at);
  return {};
}

// Everything between starting the writer and closing the temporary file. Any error here means
// the temporary file is thrown away and the old archive was never touched.
base::Status build(const std::string& path, const std::map<std::string, NewFile>& files,
                   const std::unordered_set<std::string>& drop, Writer& w, platform::File& out) {
  // Compressing the new files is the merge's one real computation. Done on a second thread
  // while the kernel copies the surviving entries, it costs next to nothing on the clock.
  // Entries of another archive need none: their stored streams are copied as they are.
  size_t toDeflate = 0;
  for (const auto& [name, f] : files) toDeflate += f.from == nullptr;
  auto deflateAll = [&files] {
    std::vector<base::Result<std::string>> out;
    out.reserve(files.size());
    for (const auto& [name, f] : files)
      out.push_back(f.from ? base::Result<std::string>() : DeflateFile(name, f.content));
    return out;
  };
  std::future<std::vector<base::Result<std::string>>> packed;
  try {
    packed = std::async(toDeflate > 0 ? std::launch::async : std::launch::deferred, deflateAll);
  } catch (const std::system_error&) {
    packed = std::async(std::launch::deferred, deflateAll);  // no thread to be had: do it inline
  }

  std::optional<Archive> old;
  if (auto a = Open(path)) {
    old.emplace(std::move(*a));
  } else if (!base::Is(a.error(), platform::ErrNotExist)) {
    return base::Fail(base::Error(a.error().Message(), ErrUnreadable));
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
    const uint64_t size = TRY(Access::File(*old).Size());
    Writeback writeback(out);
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
      for (uint64_t done = 0; done < end - start;) {
        const uint64_t n = std::min(end - start - done, Writeback::kPiece);
        if (auto c = platform::CopyRange(Access::File(*old), kHeaderSize + start + done, out, n);
            !c) {
          err = base::Wrap(c.error(), keep[i]->Name);
          return base::Fail(*err);
        }
        writeback.Push(kHeaderSize + Access::Pos(w) + done, n);
        done += n;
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
  for (const auto& [name, f] : files) {
    base::Result<std::string> stored = std::move(streams[k++]);
    if (f.from) {
      TRY(copyStored(*f.from, f.entry, name, w, out));
      continue;
    }
    TRY(stored);
    TRY(Access::AddCompressed(w, name, *stored, static_cast<uint32_t>(f.content.size())));
  }
  TRY(w.Close());
  return out.Close();
}

// Puts the new archive at path so that there is an archive there at every moment: removing the
// old one first would leave a window in which a crash loses it (the next merge would take the
// archive for absent and truncate the only copy left in the temporary file). Both ways in
// force the new archive's data to the disk before the names change, and the folder after: the
// state file records the patch right after this returns, and a power cut must not leave it
// naming an archive whose blocks never reached the disk.
base::Status swapIn(const std::string& tmp, const std::string& path) {
  auto swapped = platform::Exchange(tmp, path);
  if (swapped && *swapped) {
    // The old archive now sits under the temporary name. Should removing it fail, it is only
    // space: the next merge truncates that file.
    (void)platform::RemoveIfExists(tmp);
    return {};
  }
  // No old archive to exchange with, or no exchange on this file system: a plain rename.
  auto st = swapped ? platform::Replace(tmp, path) : base::Status(base::Fail(swapped.error()));
  if (!st) (void)platform::RemoveIfExists(tmp);
  return st;
}

std::string tmpPath(const std::string& path) { return path + ".tmp"; }

}  // namespace

void RemoveMergeLeftover(const std::string& path) { (void)platform::RemoveIfExists(tmpPath(path)); }

base::Status Merge(const std::string& path, const std::map<std::string, std::string>& files,
                   const std::vector<std::string>& deletes) {
  std::map<std::string, NewFile> added;
  for (const auto& [name, content] : files) added[name].content = content;
  return MergeFiles(path, added, deletes);
}

base::Status MergeFiles(const std::string& path, const std::map<std::string, NewFile>& files,
                        const std::vector<std::string>& deletes) {
  std::unordered_set<std::string> drop;
  for (const auto& d : deletes) drop.insert(Key(d));
  for (const auto& [name, f] : files) drop.insert(Key(name));

  const std::string tmp = tmpPath(path);
  // A leftover temporary may be anything, even a link; opening for writing refuses a link.
  (void)platform::RemoveIfExists(tmp);
  platform::File out = TRY(platform::Open(tmp, platform::Mode::kCreate));
  // A failed placeholder write leaves the temporary file for the next merge to truncate.
  Writer w = TRY(NewWriter(out));
  if (auto st = build(path, files, drop, w, out); !st) {
    out = platform::File();
    (void)platform::RemoveIfExists(tmp);
    return st;
  }
  return swapIn(tmp, path);
}

}  // namespace grf
