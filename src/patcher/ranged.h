// Large files in ranges over several connections, from every source of a run at once.
//
// A ranged download writes each range at its place in "<dest>.rpart", a file with holes until
// the end, and keeps the ranges that are finished in "<dest>.rpart.ranges", written as the
// state file is (a temporary, synced, renamed in) after the bytes it names are synced. So a
// download killed at any point resumes with only what the record names, and neither this
// launcher nor an older one ever takes the file with holes for a finished download or for a
// ".part" to resume from its end.
//
// fetchRanged runs its connections on threads of its own and makes every callback of the
// FileFetch on the calling thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patcher/client.h"
#include "patcher/download.h"
#include "patcher/mirrors.h"

namespace patcher::detail {

inline constexpr char kRangedSuffix[] = ".rpart";
inline constexpr char kRangesSuffix[] = ".rpart.ranges";

// Half-open spans [first, second) of a file, kept sorted and merged.
class Spans {
 public:
  void Add(int64_t from, int64_t to);
  // What [0, size) lacks, cut at the multiples of `piece`, in file order.
  std::vector<std::pair<int64_t, int64_t>> Missing(int64_t size, int64_t piece) const;
  int64_t Bytes() const;
  // Bytes of the spans at or after offset.
  int64_t BytesFrom(int64_t offset) const;
  const std::vector<std::pair<int64_t, int64_t>>& List() const { return s_; }

 private:
  std::vector<std::pair<int64_t, int64_t>> s_;
};

// Whether dest has a ranged download to go on with: its record is there.
bool rangedPending(const std::string& dest);

// Removes a ranged download's two files.
void dropRanged(const std::string& dest);

// What one ranged fetch came to, beside its error.
struct RangedAttempt {
  std::set<std::string> served;  // the sources that sent bytes of the file
  bool fromStart = false;        // no byte of the file predates this fetch
};

// Fetches f.size bytes of f.rel into f.dest through the ranged files, over up to `connections`
// connections spread over src.Order() (mirrors first, the patch server as one source among
// them), asking for `rangeSize` bytes at a time, and renames the finished file to f.dest; the
// checksum is the caller's. A range is taken only from a 206 answer whose Content-Range is the
// one asked for; a source that answers otherwise, stalls, drops the connection, or (a mirror)
// falls below its pace floor loses its ranges to the other sources, and a mirror is marked
// failed in src, with a note. A source that ignores Range (200) before any source has sent a
// range serves the whole file over that one connection. The patch server's failure is final
// only when no mirror is left. A failure of this machine (the disk, a cancel) ends the fetch.
base::Status fetchRanged(const Client& c, const base::Context& ctx, Sources& src,
                         const FileFetch& f, int connections, int64_t rangeSize,
                         RangedAttempt* att);

}  // namespace patcher::detail
