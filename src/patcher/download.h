// Resumable downloads from the patch server, and file hashing.
//
// A download writes to "<dest>.part", resumes from its length with a Range request, and is
// watched by a stall timer (Config::Stall): a deadline on the request's own scope that every
// piece of body pushes forward, so a silent connection ends the request without a timer thread.
// Both functions run on the caller's thread; the progress callbacks are made synchronously on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "patcher/client.h"

namespace patcher {

// Byte progress of one transfer: (done, total).
using ByteProgress = std::function<void(int64_t, int64_t)>;

// Fetches Server + rel into dest through dest + kPartSuffix, over the Client's signing
// patch-server client. size is the manifest's (0: unknown); a body longer than it is refused and
// nothing of it kept. progress, when set, gets (done, total) after every piece written.
base::Status downloadFile(const Client& c, const base::Context& ctx, const std::string& rel,
                          const std::string& dest, int64_t size, const ByteProgress& progress);

// Suffix of the file a download writes to until it is complete.
inline constexpr char kPartSuffix[] = ".part";

inline constexpr char kStallMessage[] =
    "the connection stalled; check your internet connection and try again (the download resumes "
    "where it stopped)";

// SHA-256 of a file as 64 lower-case hex digits. progress (bytes hashed so far) is called about
// once per 16 MiB, and once for a file shorter than 1 MiB.
base::Result<std::string> hashFile(const std::string& path,
                                   const std::function<void(int64_t)>& progress);

}  // namespace patcher
