// Resumable downloads (Client::downloadFile, declared in patcher.h) and file hashing.
//
// A download writes to "<dest>.part", resumes from its length with a Range request, and is
// watched by a stall timer: a deadline on the request's own scope that every piece of body
// pushes forward, so a silent connection ends the request without a timer thread. Both
// functions run on the caller's thread; the progress callbacks are made synchronously on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace patcher {

// Suffix of the file a download writes to until it is complete.
inline constexpr char kPartSuffix[] = ".part";

inline constexpr char kStallMessage[] =
    "the connection stalled; check your internet connection and try again (the download resumes "
    "where it stopped)";

// The URL of a file or document on the patch server: the base URL followed by the relative path,
// with spaces and bytes beyond ASCII percent-encoded, which the HTTP layer would otherwise refuse.
std::string requestURL(const std::string& server, const std::string& rel);

// How long a request may go without a byte of body before it is abandoned.
std::chrono::milliseconds stallTimeout();

// SHA-256 of a file as 64 lower-case hex digits. progress (bytes hashed so far) is called about
// once per 16 MiB, and once for a file shorter than 1 MiB.
base::Result<std::string> hashFile(const std::string& path,
                                   const std::function<void(int64_t)>& progress);

namespace testing {
// Replaces the 90 s stall timer; zero restores it.
void SetStallTimeout(std::chrono::milliseconds d);
}  // namespace testing

}  // namespace patcher
