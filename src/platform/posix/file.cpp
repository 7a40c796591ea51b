/*
 * Implements files, folders, locks and durable replacement on Linux system calls. File and Dir
 * each own a descriptor and keep a path beside it for error messages. Dir reaches names relative
 * to its descriptor, so they are still found in the opened folder after that folder is renamed.
 * Replacing a file follows a fixed order: its data is synced, the name is changed, then the folder
 * entry is synced. Swapping the first two steps could leave a name on a file whose data is lost in
 * a power cut.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/relpath.h"
#include "base/strings.h"
#include "platform/posix/errors.h"

namespace platform {

namespace {

int fdOf(intptr_t h) { return static_cast<int>(h); }

// The writing modes refuse a link in the last component, while kRead follows it. kReadWrite needs
// an existing file; kCreate empties one that is there, and kAppend keeps its content.
int openFlags(Mode mode) {
  switch (mode) {
    case Mode::kRead:
      return O_RDONLY;
    case Mode::kReadWrite:
      return O_RDWR | O_NOFOLLOW;
    case Mode::kCreate:
      return O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
    case Mode::kAppend:
      return O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
  }
  return O_RDONLY;
}

// The umask still takes bits away: with 022, 0666 becomes 0644. The bits matter only when the open
// creates the file.
mode_t permBits(Perm perm) { return perm == Perm::kOwnerOnly ? 0600 : 0666; }

// ELOOP from O_NOFOLLOW is what a planted link looks like: say so rather than "too many
// levels of symbolic links".
base::Error openError(const std::string& path, int err) {
  if (err == ELOOP) return base::Error(fmt::format("open {}: is a link", path), ErrLink);
  return ErrnoError("open", path, err);
}

// "a.txt" gives ".", "/a" gives "/" and "/x/a" gives "/x".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// fdatasync through a descriptor of its own: a commit is called after the writer has closed
// the file. Linux syncs through a read-only descriptor as well as through the writer's.
int syncData(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A link has no data of its own to force out; the rename moves only the link.
  if (fd < 0) return errno == ELOOP ? 0 : errno;
  int r = ::fdatasync(fd);
  // Kept before close, which may overwrite errno. The function answers the error number itself, 0
  // for success.
  int err = errno;
  ::close(fd);
  return r == 0 ? 0 : err;
}

// A renamed file is only as durable as the folder entry that names it.
int syncFolder(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Both paths must be resolved already, as this compares text only. The added slash keeps
// "/g/client2" from passing as inside "/g/client"; for "/" it would make "//", which no resolved
// path starts with.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || base::HasPrefix(path, root + "/");
}

}  // namespace

// --- File --------------------------------------------------------------------------------------

void File::reset() {
  if (h_ != kInvalid) ::close(fdOf(h_));
  h_ = kInvalid;
}

base::Status File::Close() {
  // The handle is taken out first, so a second Close does nothing and succeeds. Linux releases the
  // descriptor even when close reports an error, and closing it again could hit a file opened
  // since.
  intptr_t h = std::exchange(h_, kInvalid);
  if (h != kInvalid && ::close(fdOf(h)) != 0) return base::Fail(ErrnoError("close", path_, errno));
  return {};
}

// One successful read, which may bring fewer bytes than asked for; 0 means end of file. A call
// interrupted by a signal is repeated.
base::Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fdOf(h_), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(ErrnoError("read", path_, errno));
  }
}

// Fills the whole buffer or fails, and leaves the file position alone. Asking for 100 bytes at
// offset 50 of a 120-byte file reads 70, then gets 0 and reports an unexpected end.
base::Status File::ReadAt(void* buf, size_t n, uint64_t off) const {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fdOf(h_), p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("read", path_, errno));
    }
    if (r == 0) return base::Failf("read {}: unexpected end of file", path_);
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

// The kernel may take only part of the data, so the loop goes on from where it stopped. After an
// error, some of the data may already be in the file.
base::Status File::Write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fdOf(h_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", path_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Does not move the file position. On a file opened with kAppend, Linux ignores off and writes at
// the end.
base::Status File::WriteAt(const void* buf, size_t n, uint64_t off) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fdOf(h_), p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", path_, errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

base::Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return base::Fail(ErrnoError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

// fdatasync forces out the data and what is needed to read it back, such as a new size, but not
// the time stamps. The folder entry needs its own sync.
base::Status File::Sync() {
  if (::fdatasync(fdOf(h_)) != 0) return base::Fail(ErrnoError("sync", path_, errno));
  return {};
}

// Each read bit is copied two places down onto its execute bit: 0644 gives 0111 and so 0755, while
// 0600 gives 0100 and so 0700.
base::Status File::SetExecutable() {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return base::Fail(ErrnoError("stat", path_, errno));
  // Execute wherever reading is allowed, so the umask still decides who may run it.
  if (::fchmod(fdOf(h_), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0)
    return base::Fail(ErrnoError("chmod", path_, errno));
  return {};
}

base::Status File::SetModTime(int64_t unixSeconds) {
  struct timespec ts[2];
  // futimens takes the access time first and the modification time second; both get the same whole
  // second.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(unixSeconds);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  if (::futimens(fdOf(h_), ts) != 0) return base::Fail(ErrnoError("set time", path_, errno));
  return {};
}

// A length of 0 means up to the end of the file. This is only a hint, so a refusal is ignored.
void File::AdviseSequential() { (void)::posix_fadvise(fdOf(h_), 0, 0, POSIX_FADV_SEQUENTIAL); }

// Starts writing the range out without waiting for it to finish. It promises no durability, so
// Sync is still needed before relying on the data.
void File::StartWriteback(uint64_t offset, uint64_t length) const {
  (void)::sync_file_range(fdOf(h_), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

base::Result<File> Open(const std::string& path, Mode mode, Perm perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, permBits(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(openError(path, errno));
  return File(fd, path);
}

// Reads from the given offset without touching the position of in, and writes at the current
// position of out, which moves on by the bytes copied.
base::Status CopyRange(const File& in, uint64_t from, File& out, uint64_t n) {
  auto off = static_cast<off64_t>(from);
  while (n > 0) {
    // The kernel advances off itself and may copy less than asked, so only n is adjusted here. One
    // call asks for at most 1 GiB.
    ssize_t r = ::copy_file_range(fdOf(in.h_), &off, fdOf(out.h_), nullptr,
                                  std::min<uint64_t>(n, 1 << 30), 0);
    if (r > 0) {
      n -= static_cast<uint64_t>(r);
      continue;
    }
    if (r == 0) return base::Failf("read {}: unexpected end of file", in.Path());
    if (errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between these two files, not that the data is
    // bad. What was copied before stays counted in off and n, so the buffer loop resumes there.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EPERM) {
      return base::Fail(ErrnoError("copy", in.Path() + " " + out.Path(), errno));
    }
    // No kernel copy between these files: go through one bounded buffer.
    constexpr size_t kBuf = 1 << 20;
    // With 2.5 MiB left, the loop moves 1 MiB, 1 MiB and 0.5 MiB. It brings n to 0, which ends the
    // outer loop as well.
    auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kBuf));
      TRY(in.ReadAt(buf.get(), k, static_cast<uint64_t>(off)));
      TRY(out.Write(std::string_view(buf.get(), k)));
      off += static_cast<off64_t>(k);
      n -= k;
    }
  }
  return {};
}

// --- Dir ---------------------------------------------------------------------------------------

void Dir::reset() {
  if (h_ >= 0) ::close(fdOf(h_));
  h_ = -1;
}

std::string Dir::PathOf(std::string_view name) const { return base::JoinOwn(path_, name); }

base::Result<Dir> Dir::Open(const std::string& path, bool create) {
  if (create) TRY(MakeDirs(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  return Dir(fd, path);
}

// Opens the folders of rel one by one and returns the last: "a/b/c.txt" gives a/b. Checking each
// component by itself is what lets a link in the middle be noticed. With create set, missing
// folders are made, and those made before a failure stay.
base::Result<Dir> Dir::Walk(std::string_view rel, bool create) {
  std::vector<std::string> comps = base::Split(rel, '/');
  comps.pop_back();  // the last component is the caller's to open
  int cur = ::dup(fdOf(h_));
  if (cur < 0) return base::Fail(ErrnoError("open", path_, errno));
  Dir out(cur, path_);  // owns each folder in turn, so every way out closes it
  std::string& path = out.path_;
  for (const std::string& c : comps) {
    if (c.empty() || c == ".") continue;
    path = base::JoinOwn(path, c);
    // EEXIST is the usual case of a folder already there. If the name belongs to a plain file
    // instead, the O_DIRECTORY open below fails.
    if (create && ::mkdirat(fdOf(out.h_), c.c_str(), 0777) != 0 && errno != EEXIST)
      return base::Fail(ErrnoError("mkdir", path, errno));
    int fd = ::openat(fdOf(out.h_), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved because fstatat may overwrite errno. The look at the name itself is needed because
      // the failed open does not clearly tell a link from a plain file.
      int err = errno;
      struct stat st {};
      if (::fstatat(fdOf(out.h_), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return base::Fail(ErrnoError(create ? "mkdir" : "open", path, err));
      // A link on the way: followed only when it leads back inside the folder walked from.
      if (root_.empty()) root_ = TRY(RealPath(path_));
      // Resolves every link in the path, so a link to another link is judged by where it finally
      // ends.
      std::string target = TRY(RealPath(path));
      if (!within(target, root_)) {
        return base::Fail(base::Error(
            fmt::format("{}: {} is a symbolic link that leads out of the client folder", rel, path),
            ErrLink));
      }
      // The resolved path is opened rather than the link, so changing the link after the check has
      // no effect. O_NOFOLLOW fails the open if the last component has become a link meanwhile.
      fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
    }
    ::close(fdOf(out.h_));
    // The path keeps the name of the link, not its target, so messages show what the caller asked
    // for.
    out.h_ = fd;
  }
  // A root already resolved goes along, so a later Walk from the returned folder is measured
  // against the same one.
  out.root_ = root_;
  return out;
}

// Refuses a final link in every mode, reading included, unlike the free Open. The name is copied
// because a string_view need not end in a null byte, which the system call needs.
base::Result<File> Dir::OpenFile(std::string_view name, Mode mode, Perm perm) {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(fdOf(h_), n.c_str(), openFlags(mode) | O_NOFOLLOW | O_CLOEXEC, permBits(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(openError(PathOf(name), errno));
  return File(fd, PathOf(name));
}

base::Status Dir::Remove(std::string_view name) {
  const std::string n(name);
  if (::unlinkat(fdOf(h_), n.c_str(), 0) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    // A folder: unlink says "is a directory"; a folder that is not empty should say that.
    if (::unlinkat(fdOf(h_), n.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTDIR means the name was no folder after all, so the error from the first unlink stands.
    // For a full folder, "not empty" replaces "is a directory".
    if (errno != ENOTDIR) err = errno;
  }
  return base::Fail(ErrnoError("remove", PathOf(name), err));
}

base::Status Dir::Replace(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (int err = syncData(fdOf(h_), f.c_str()); err != 0)
    return base::Fail(ErrnoError("sync", PathOf(from), err));
  if (::renameat(fdOf(h_), f.c_str(), fdOf(h_), t.c_str()) != 0)
    return base::Fail(ErrnoError("rename", PathOf(from) + " " + PathOf(to), errno));
  // The rename has already happened here, so an error means it may not survive a power cut, not
  // that the old file is still in place.
  if (int err = syncFolder(fdOf(h_)); err != 0) return base::Fail(ErrnoError("sync", path_, err));
  return {};
}

base::Status Dir::Sync() {
  if (::fsync(fdOf(h_)) != 0) return base::Fail(ErrnoError("sync", path_, errno));
  return {};
}

// --- whole files and names ---------------------------------------------------------------------

base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             std::string_view suffix, Perm perm) {
  // Adding the suffix to the full path puts the temporary on the same file system, as rename
  // cannot cross to another.
  const std::string tmp = path + std::string(suffix);
  auto write = [&]() -> base::Status {
    // A leftover temporary may be anything, even a link: start it afresh.
    (void)::unlink(tmp.c_str());
    File f = TRY(Open(tmp, Mode::kCreate, perm));
    TRY(f.Write(data));
    // Closed by hand because some file systems report a failed write only at close, and such a
    // file must not replace the good one.
    TRY(f.Close());
    return Replace(tmp, path);
  };
  auto st = write();
  // If the failure came after the rename, the temporary name is gone already and this unlink finds
  // nothing.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

namespace {

// After a rename: the folders of both names, so that neither the new entry nor the removal of
// the old one can be lost.
base::Status syncFoldersOf(const std::string& from, const std::string& to) {
  const std::string a = parentOf(from), b = parentOf(to);
  // The new entry is made durable before the removal of the old one, so a power cut between the
  // two syncs does not lose both names.
  TRY(SyncDir(b));
  if (a != b) TRY(SyncDir(a));
  return {};
}

}  // namespace

base::Status Replace(const std::string& from, const std::string& to) {
  if (int err = syncData(AT_FDCWD, from.c_str()); err != 0)
    return base::Fail(ErrnoError("sync", from, err));
  TRY(Rename(from, to));
  return syncFoldersOf(from, to);
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(ErrnoError("rename", from + " " + to, errno));
  return {};
}

// False means that nothing was changed and the caller can choose another way; an error is a
// failure it should report.
base::Result<bool> Exchange(const std::string& a, const std::string& b) {
  // Unlike a rename over an existing file, an exchange makes ext4 force nothing out: without
  // this sync a power cut could leave b naming a file whose data never reached the disk.
  if (int err = syncData(AT_FDCWD, a.c_str()); err != 0) {
    if (err == ENOENT) return false;
    return base::Fail(ErrnoError("sync", a, err));
  }
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    // ENOENT is a missing name; the others come from a kernel or file system without exchange.
    if (err == ENOENT || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return false;
    return base::Fail(ErrnoError("rename", a + " " + b, err));
  }
  TRY(syncFoldersOf(a, b));
  return true;
}

// Fails when name exists already, so unlike Rename it cannot overwrite a file.
base::Status Link(const std::string& existing, const std::string& name) {
  if (::link(existing.c_str(), name.c_str()) != 0)
    return base::Fail(ErrnoError("link", existing + " " + name, errno));
  return {};
}

base::Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(ErrnoError("remove", path, errno));
  return {};
}

// An existing folder is accepted as it is, with its permissions unchanged; perm applies to each
// folder created here, parents included.
base::Status MakeDirs(const std::string& path, Perm perm) {
  const mode_t mode = perm == Perm::kOwnerOnly ? 0700 : 0777;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  // Each prefix that ends before a slash or at the end is created in turn: "/a//b" makes "/a",
  // then "/a//b". The second test skips the root and doubled slashes.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail(ErrnoError("mkdir", part, errno));
  }
  // EEXIST was accepted above even for a plain file, so the final name is checked once more.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(ErrnoError("mkdir", path, ENOTDIR));
  return {};
}

base::Status SyncDir(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) return base::Fail(ErrnoError("sync", path, err));
  return {};
}

// Flushes the whole file system that holds path, so one call can cover many files written before
// it.
base::Status SyncFileSystem(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  int r = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) return base::Fail(ErrnoError("sync", path, err));
  return {};
}

base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so its size is the length of the target text, and a link to
  // nowhere is still found.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  FileInfo fi;
  fi.kind = S_ISREG(st.st_mode)   ? FileInfo::kFile
            : S_ISDIR(st.st_mode) ? FileInfo::kFolder
            : S_ISLNK(st.st_mode) ? FileInfo::kLink
                                  : FileInfo::kOther;
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.executable = (st.st_mode & 0111) != 0;
  return fi;
}

// A link to nowhere exists here, yet is neither a file nor a folder to IsFile and IsFolder, which
// follow links.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return base::Fail(ErrnoError("resolve", path, errno));
  return std::string(buf);
}

base::Status CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", from, errno));
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    return base::Fail(ErrnoError("chmod", to, errno));
  return {};
}

// --- lock and modules --------------------------------------------------------------------------

FolderLock::FolderLock(FolderLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    // Closing the descriptor releases the lock held so far, so assigning an empty FolderLock
    // unlocks. The lock file stays on disk.
    if (h_ >= 0) ::close(fdOf(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
FolderLock::~FolderLock() {
  if (h_ >= 0) ::close(fdOf(h_));
}

base::Result<FolderLock> LockFolder(const std::string& dir, std::string_view name) {
  const std::string path = base::JoinOwn(dir, name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(openError(path, errno));
  FolderLock lock;
  // The lock owns the descriptor from here on, so the failing returns below close it too.
  lock.h_ = fd;
  // flock belongs to the open file, not the process, so a second LockFolder in the same program is
  // refused as well. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return base::Fail(base::Error("lock " + path + ": locked", ErrLocked));
    return base::Fail(ErrnoError("lock", path, errno));
  }
  return lock;
}

base::Status ReplaceRunning(const std::string& exe, const std::string& fresh,
                            const std::string& old) {
  // The hard link keeps the running program under old while exe still names it, and the rename
  // then swaps in fresh, so exe is never without a file. Where no link can be made, for example
  // because old exists, the way by renames is taken.
  if (Link(exe, old)) {
    if (auto st = Replace(fresh, exe); !st) {
      (void)RemoveIfExists(old);
      (void)RemoveIfExists(fresh);
      return st;
    }
    return {};
  }
  return detail::replaceRunningByRenames(exe, fresh, old);
}

}  // namespace platform
