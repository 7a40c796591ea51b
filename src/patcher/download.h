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
#include "patcher/mirrors.h"

namespace patcher {

// Byte progress of one transfer: (done, total).
using ByteProgress = std::function<void(int64_t, int64_t)>;

// Fetches Server + rel into dest through dest + kPartSuffix, over the Client's signing
// patch-server client. size is the manifest's (0: unknown); a body longer than it is refused and
// nothing of it kept. progress, when set, gets (done, total) after every piece written.
base::Status downloadFile(const Client& c, const base::Context& ctx, const std::string& rel,
                          const std::string& dest, int64_t size, const ByteProgress& progress);

// One file the manifest names, to be fetched from a run's sources and checked.
struct FileFetch {
  std::string rel{};   // path under a source's base URL
  std::string file{};  // the manifest's name for it, in messages
  std::string dest{};
  int64_t size = 0;
  std::string sha256{};
  ByteProgress progress{};                         // the download's (done, total)
  std::function<void()> verifying{};               // the checksum test begins
  std::function<void(int64_t)> hashed{};           // bytes checked so far, as hashFile reports
  std::function<void(const std::string&)> note{};  // a line for the player: a source failed
};

// Fetches f into f.dest from src.Order(), resuming the partial file from whichever source
// serves next, and checks its SHA-256. A mirror that fails (no connection, an HTTP error, a
// stall, the wrong length, a checksum mismatch, a pace below Config::MirrorFloor, no answer
// within Config::MirrorAnswer, a resume answered from another byte or with the whole file) is
// marked failed in src and the next source is tried, with a note saying so, and the partial
// file is kept; mirrors get the unsigned client. What the patch server does is final: its
// failure is "download <file>: <cause>", a mismatch of its file removes it and fails with
// "<file> is corrupt (checksum mismatch); try again". A failure of this machine (writing the
// file, a cancel) ends the fetch at once, whatever the source.
//
// When src asks for ranged downloads and f.size reaches its MinSize, or an earlier run left a
// ranged download of f.dest, the file comes in ranges from every source at once (ranged.h),
// with the same rules for who is to blame.
base::Status fetchFile(const Client& c, const base::Context& ctx, Sources& src, const FileFetch& f);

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
