// File helpers: owned descriptors, whole-file reads and write-temp-then-rename replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

namespace fs = std::filesystem;

// Error for a failed system call: "<op> <path>: <reason>" with the reason in lower case, the
// way the launcher words every file error. Carries ErrNotExist when errno is ENOENT.
Error ErrnoError(std::string_view op, const std::string& path, int err);
inline constexpr ErrorId ErrNotExist{"file does not exist"};
// Converts a filesystem_error / error_code into an Error with the same wording.
Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  int release() { return std::exchange(fd_, -1); }
  // Closes and reports the close error (which can carry a delayed write error).
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

// Opens with open(2) flags; the error reads "open <path>: <reason>".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0644);

// Whole file, or an error (ErrNotExist when missing).
Result<std::string> ReadFile(const std::string& path);
// Writes every byte at the current position, retrying short writes.
Status WriteAll(int fd, std::string_view data, const std::string& path);
// Reads exactly n bytes at off (pread), or fails with "unexpected end of file".
Status ReadFullAt(int fd, void* buf, size_t n, uint64_t off, const std::string& path);
Status WriteFullAt(int fd, const void* buf, size_t n, uint64_t off, const std::string& path);

// Replaces path by writing path+suffix, syncing it and renaming it over path, so readers see the
// old or the new file and never a mix. The temporary is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       std::string_view suffix = ".tmp", mode_t mode = 0644);

// Plain overwrite (create or truncate), for files the launcher rewrites in place.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Renames, replacing the target; "rename a b: reason".
Status Rename(const std::string& from, const std::string& to);
// Removes a file; a missing file is not an error.
Status RemoveIfExists(const std::string& path);
bool Exists(const std::string& path);
// Creates the missing folders of path with mode; folders that exist keep theirs.
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace base
