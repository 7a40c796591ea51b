// Files and folders, the only way the launcher touches the disk.
//
// Paths are UTF-8 with "/" between components on every system (the Windows side turns them
// into UTF-16, long-path form and backslashes at the call). Every operation reports failure as
// an Error worded "<op> <path>: <reason>", with the reason in lower case; a missing file
// carries ErrNotExist through any wrapping.
//
// Two rules hold for every writer, so that a link planted in the client folder by another
// program cannot steer the launcher's writes elsewhere on the machine:
// - opening for writing never follows a link in the last component (it fails instead);
// - Dir::Walk reaches a file below a folder one component at a time and follows a link on the
//   way only when it leads back inside that folder.
//
// A File is owned by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

inline constexpr base::ErrorId ErrNotExist{"file does not exist"};
// A write or a walk met a link it must not follow.
inline constexpr base::ErrorId ErrLink{"is a link"};
// Another process holds the lock (see LockFolder).
inline constexpr base::ErrorId ErrLocked{"locked by another process"};

// The same wording for an error that std::filesystem reported.
base::Error FsError(std::string_view op, const std::filesystem::path& p, const std::error_code& ec);

enum class Mode {
  kRead,       // an existing file, read only; links are followed
  kReadWrite,  // an existing file, read and write
  kCreate,     // created, or emptied when it exists; read and write
  kAppend,     // created when missing; every write goes to its end
};

enum class Perm {
  kNormal,     // readable by everyone, writable by the owner (the usual mask applies)
  kOwnerOnly,  // readable and writable by the owner alone
};

class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  explicit operator bool() const { return h_ != kInvalid; }
  const std::string& Path() const { return path_; }

  // Reads up to n bytes at the current position; 0 at the end of the file.
  base::Result<size_t> Read(void* buf, size_t n);
  // Reads exactly n bytes at off, or fails with "read <path>: unexpected end of file".
  base::Status ReadAt(void* buf, size_t n, uint64_t off) const;
  // Writes every byte at the current position (at the end in kAppend mode).
  base::Status Write(std::string_view data);
  base::Status WriteAt(const void* buf, size_t n, uint64_t off);
  base::Result<uint64_t> Size() const;
  // Forces the file's data to the disk.
  base::Status Sync();
  // Execute permission wherever reading is allowed; nothing on systems without one.
  base::Status SetExecutable();
  // The modification time, in Unix seconds.
  base::Status SetModTime(int64_t unixSeconds);
  // The file will be read once from start to end (a hint; never fails).
  void AdviseSequential();
  // Starts writing length bytes from offset (0: to the end) to the disk without waiting for
  // them (a hint; never fails): a large file written before its sync then reaches the disk
  // while more is written. Safe to call from another thread while this one writes.
  void StartWriteback(uint64_t offset = 0, uint64_t length = 0) const;
  // Closes and reports the close error, which can carry a delayed write error. The destructor
  // closes too, silently, for the paths out that already fail.
  base::Status Close();

 private:
  friend class Dir;
  friend base::Result<File> Open(const std::string& path, Mode mode, Perm perm);
  friend base::Status CopyRange(const File& in, uint64_t from, File& out, uint64_t n);
  static constexpr intptr_t kInvalid = -1;  // also Windows' INVALID_HANDLE_VALUE
  File(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  void reset();
  intptr_t h_ = kInvalid;
  std::string path_;
};

base::Result<File> Open(const std::string& path, Mode mode, Perm perm = Perm::kNormal);

// Copies n bytes at offset from of in to the current position of out, in the kernel where it
// can (no trip through user memory; a shared extent on file systems that have them).
base::Status CopyRange(const File& in, uint64_t from, File& out, uint64_t n);

// A folder held open for work on the names directly inside it. Names are single components.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens a folder, following links on the way (the client folder itself may be reached
  // through one); create makes it and its missing parents first.
  static base::Result<Dir> Open(const std::string& path, bool create = false);
  // The folder that holds rel's last component, reached from this folder one component at a
  // time; a link on the way is followed only when it leads back inside this folder. create
  // makes the missing folders; without it a missing one fails with ErrNotExist. rel is a clean
  // relative name ("a/b/c", no "." or ".." steps).
  base::Result<Dir> Walk(std::string_view rel, bool create);

  const std::string& Path() const { return path_; }
  // rel's path from this folder, for messages and for calls that need a path.
  std::string PathOf(std::string_view name) const;

  // Opens a file directly inside; never follows a link in name, whatever the mode.
  base::Result<File> OpenFile(std::string_view name, Mode mode, Perm perm = Perm::kNormal);
  // Removes a file or an empty folder; ErrNotExist when there is none. A folder that is not
  // empty reports that.
  base::Status Remove(std::string_view name);
  // Commits from as to inside this folder, replacing to, as the free Replace does: from's data
  // and then the folder's new entry are forced to the disk before it returns.
  base::Status Replace(std::string_view from, std::string_view to);
  // Makes the folder's entries (names added, renamed or removed) durable.
  base::Status Sync();

 private:
  Dir(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  void reset();
  intptr_t h_ = -1;  // the open folder (a descriptor, or a handle on Windows)
  std::string path_;
  std::string root_;  // the outermost folder of a walk, links resolved; empty until needed
};

// Whole file, or an error (ErrNotExist when missing).
base::Result<std::string> ReadFile(const std::string& path);
// Creates or empties path and writes data to it, in place.
base::Status WriteFile(const std::string& path, std::string_view data, Perm perm = Perm::kNormal);
// Replaces path by writing path+suffix and committing it with Replace, so readers see the old
// or the new file and never a mix, also after a power cut. The temporary is removed on failure.
base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             std::string_view suffix = ".tmp", Perm perm = Perm::kNormal);

// The commit of a file written under a temporary name: renames from over to, replacing to, with
// from's data forced to the disk before the rename and the rename made durable in the folders
// before it returns (fdatasync, rename, fsync of the folder; on Windows FlushFileBuffers, then
// MoveFileExW with MOVEFILE_WRITE_THROUGH). After a power cut to holds the old file or the
// whole new one. "rename <from> <to>: <reason>", or "sync <path>: <reason>".
base::Status Replace(const std::string& from, const std::string& to);
// A plain rename, replacing to, with nothing forced to the disk: for a file that is checked
// before it is used (a finished download, whose checksum is compared before use).
base::Status Rename(const std::string& from, const std::string& to);
// Swaps the two names in one step, durably as Replace commits: a's data first, then the names.
// false (and nothing changed) when a or b does not exist or the file system cannot swap names;
// the caller then falls back to Replace.
base::Result<bool> Exchange(const std::string& a, const std::string& b);
// Gives the file at existing a second name; fails where the file system has no hard links.
base::Status Link(const std::string& existing, const std::string& name);
// Puts the file fresh in the place of exe, the file of a running program, keeping the running
// build under the name old; fresh is gone afterwards. The running file is only ever renamed or
// linked, never overwritten: the process still runs from it. Where the file system has hard
// links, old is linked first and fresh replaces exe in a single rename, so that a program closed
// or killed in between still leaves one to start; Windows cannot replace the file of a running
// program under any of its names (only rename it), so there exe is renamed to old first. On
// failure exe is the running build again and fresh may be gone; the error is the failed step's.
base::Status ReplaceRunning(const std::string& exe, const std::string& fresh,
                            const std::string& old);
namespace detail {
// ReplaceRunning by two renames, with exe restored when the second fails.
base::Status replaceRunningByRenames(const std::string& exe, const std::string& fresh,
                                     const std::string& old);
}  // namespace detail
// Removes a file; a missing file is not an error.
base::Status RemoveIfExists(const std::string& path);
// Creates path's missing folders; folders that exist keep their permissions. A file in the
// way fails.
base::Status MakeDirs(const std::string& path, Perm perm = Perm::kNormal);
// Makes a folder's entries durable (after a rename into it).
base::Status SyncDir(const std::string& path);
// Forces everything written to the file system holding path to the disk.
base::Status SyncFileSystem(const std::string& path);

struct FileInfo {
  enum Kind { kFile, kFolder, kLink, kOther };
  Kind kind = kFile;
  uint64_t size = 0;
  bool executable = false;
};
// Does not follow a final link; ErrNotExist when nothing has that name.
base::Result<FileInfo> Stat(const std::string& path);
// Anything, even a dangling link, under that name.
bool Exists(const std::string& path);
// A regular file (links followed).
bool IsFile(const std::string& path);
bool IsFolder(const std::string& path);
// path with every link resolved; the path must exist.
base::Result<std::string> RealPath(const std::string& path);
// Copies the permission bits of from onto to (the executable bit on systems with one).
base::Status CopyPermissions(const std::string& from, const std::string& to);

// An exclusive lock on a folder for this process, held until the object is destroyed or the
// process ends (the kernel releases it then, however the process died). ErrLocked when another
// process holds it.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  ~FolderLock();

 private:
  friend base::Result<FolderLock> LockFolder(const std::string& dir, std::string_view name);
  intptr_t h_ = -1;
};
// name is the lock file's name inside dir (created when missing, never removed).
base::Result<FolderLock> LockFolder(const std::string& dir, std::string_view name);

}  // namespace platform
