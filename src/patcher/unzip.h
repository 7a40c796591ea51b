// Unpacking the full client, a ZIP archive of the whole client folder.
//
// Every file is written through the client folder's walk, as a patch's loose files are, so a
// link already in the folder cannot carry the client elsewhere on the disk. Runs on the task
// of the patch run; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace patcher {

// No bound on the unpacked size (tools and benchmarks that unpack archives they made).
inline constexpr int64_t kAnyUnpackedSize = -1;

// Bounds on the archive's list of files, far above a game client's few thousand files, that
// keep the memory libzip takes to read the list within what a run may use (an archive at both
// bounds peaks at about 54 MiB). An archive past either is refused before libzip reads it.
inline constexpr uint64_t kMaxZipEntries = 1 << 16;
inline constexpr uint64_t kMaxZipDirectory = 6 << 20;

// Unpacks a ZIP archive into dir and forces what it wrote to the disk before it returns.
// progress gets the bytes written so far, about every 8 MiB and once at the end.
//
// Bounds against an archive that would fill the disk: when maxUnpacked is not
// kAnyUnpackedSize, an archive whose entries declare more than that in all, by more than the
// larger of 1 % and 1 MiB, is refused before anything is written; an entry that inflates past its
// own declared size stops the unpacking, and what the refused unpacking wrote is removed. Entries
// the launcher keeps from a full client (applier::KeptFiles) are skipped: the archive never
// replaces the running launcher, the player's settings or the archive patches merge into.
base::Status extractZip(const std::string& archive, const std::string& dir,
                        const std::function<void(int64_t)>& progress,
                        int64_t maxUnpacked = kAnyUnpackedSize);

}  // namespace patcher
