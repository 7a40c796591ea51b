/*
 * Wraps POSIX file calls so that a failure becomes an Error naming the operation and the path.
 * Descriptors are held by UniqueFd, which closes them on early returns through TRY. The read and
 * write loops carry on after short transfers and interrupted calls, and WriteFileAtomic combines
 * these pieces with a sync and a rename.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {
namespace {

// Only a leading ASCII capital is lowered: "No such file or directory" becomes "no such file or
// directory", and the rest keeps its case.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, reason(err));
  if (err == ENOENT) return Error(std::move(msg), ErrNotExist);
  return Error(std::move(msg));
}

Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  // In these two categories the value is an errno on POSIX, so ENOENT gets its identity here too;
  // other categories supply their own text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return ErrnoError(op, p.string(), ec.value());
  }
  return Error(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UniqueFd::Close(const std::string& path) {
  // Ownership is given up before the close, so the destructor can't close the same number again,
  // even when the close fails.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = TRY(OpenFile(path, O_RDONLY));
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop reads until end of file, so a file
  // that reports size 0 or grows meanwhile is still read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Each pass moves the pointer, the count and the offset together: if 10 bytes are wanted at 100
// and 4 arrive, the next call asks for 6 at 104. The descriptor's own position doesn't move.
Status ReadFullAt(int fd, void* buf, size_t n, uint64_t off, const std::string& path) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (r == 0) return Failf("read {}: unexpected end of file", path);
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

Status WriteFullAt(int fd, const void* buf, size_t n, uint64_t off, const std::string& path) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view suffix,
                       mode_t mode) {
  std::string tmp = path + std::string(suffix);
  auto write = [&]() -> Status {
    UniqueFd fd = TRY(OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
    TRY(WriteAll(fd.get(), data, tmp));
    // The data has to reach the disk before the rename; otherwise a crash could leave the new name
    // on a file with missing content.
    if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", tmp, errno));
    TRY(fd.Close(tmp));
    return Rename(tmp, path);
  };
  auto st = write();
  // This runs for a failure at any step, the open included; the result of unlink is ignored so
  // that the first error is the one reported.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd = TRY(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(WriteAll(fd.get(), data, path));
  return fd.Close(path);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is saved first because building the joined path may allocate and change it.
    int e = errno;
    return Fail(ErrnoError("rename", from + " " + to, e));
  }
  return {};
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(ErrnoError("remove", path, errno));
  return {};
}

// Creates each prefix that ends before a slash, then the full path: "/a/b" makes "/a" and then
// "/a/b". Starting at 1 skips a leading slash, and an empty path succeeds without doing anything.
Status MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(ErrnoError("mkdir", part, errno));
  }
  return {};
}

// lstat doesn't follow links, so a symbolic link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace base
