// Files and folders on Windows: UTF-16 long paths (\\?\) at every call, MoveFileExW for the
// commits, reparse points (symbolic links and junctions) treated as the POSIX side treats links.
//
// Windows has no openat(2): a Dir keeps its folder open (so it cannot be renamed away while in
// use) and names inside it are joined to the folder's resolved path. A write never follows a
// link in its last component: the file is made with CREATE_NEW, or, when the name exists,
// opened without following a reparse point and then checked to be where its name says. The
// second check also catches what Wine shows of a Unix symbolic link to a file: Wine follows it
// and reports no reparse point, but the opened file's final path gives it away.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/file.h"
#include "platform/win/wide.h"

namespace platform {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Large transfers go in slices: ReadFile and WriteFile take a 32-bit length.
constexpr size_t kSlice = 1u << 30;

base::Error linkError(const std::string& path) {
  return base::Error(fmt::format("open {}: is a link", path), ErrLink);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool sameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// path lies in root or below it (names compare without regard to case, as NTFS does).
bool within(std::wstring_view path, std::wstring_view root) {
  while (!root.empty() && root.back() == L'\\') root.remove_suffix(1);
  if (path.size() < root.size() || !sameText(path.substr(0, root.size()), root)) return false;
  return path.size() == root.size() || path[root.size()] == L'\\';
}

// The path Windows has for an open handle, links resolved: \\?\C:\... or \\?\UNC\....
std::wstring finalPath(HANDLE h) {
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine answers a short buffer with ERROR_MORE_DATA instead of the size it needs.
    if (n == 0 && GetLastError() == ERROR_MORE_DATA && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// An open folder's path: its final path, or, where that cannot be had, the long form of the
// path it was opened by (Wine gives no final path longer than 260 characters).
std::wstring folderPath(HANDLE h, const std::string& path) {
  std::wstring fp = finalPath(h);
  return fp.empty() ? win::LongPath(path) : fp;
}

// The same path in the spelling players know: no \\?\ prefix.
std::string shownPath(std::wstring_view w) {
  if (w.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + win::Narrow(w.substr(8));
  if (w.starts_with(L"\\\\?\\")) return win::Narrow(w.substr(4));
  return win::Narrow(w);
}

// A name that points elsewhere: a symbolic link or a junction (both name surrogates). Wine
// marks a Unix symbolic link to a folder with the attribute but gives no tag.
bool isLink(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// The reparse tag of the name itself (not of what it points to); 0 when it has none.
DWORD reparseTag(const std::wstring& w) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(w.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return 0;
  FindClose(f);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
}

// A single name inside a folder: a separator or a step up would reach somewhere else.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Opens a folder (links followed) for listing and for resolving its path.
win::Handle openFolder(const std::wstring& w) {
  return win::Handle(
      CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::wstring parentOf(const std::wstring& w) {
  size_t slash = w.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"." : w.substr(0, slash);
}

bool createsFor(Mode mode) { return mode == Mode::kCreate || mode == Mode::kAppend; }

DWORD accessFor(Mode mode) {
  switch (mode) {
    case Mode::kRead:
      return GENERIC_READ;
    case Mode::kReadWrite:
    case Mode::kCreate:
      return GENERIC_READ | GENERIC_WRITE;
    case Mode::kAppend:
      // Without FILE_WRITE_DATA every write goes to the end, as with O_APPEND.
      return FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
  }
  return GENERIC_READ;
}

// Opens w without ever following a link in its last component. parentFinal is the resolved
// path of the folder that holds it (empty: resolved here). creates makes a missing file;
// truncate empties an existing one once it is known to be the right file.
base::Result<HANDLE> openNoFollow(const std::wstring& w, std::wstring parentFinal, DWORD access,
                                  bool creates, bool truncate, const std::string& shown) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  if (creates) {
    HANDLE h = CreateFileW(w.c_str(), access, kShareAll, nullptr, CREATE_NEW, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;  // a new file under that very name: no link
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      return base::Fail(win::Error("open", shown, err));
  }
  HANDLE raw = CreateFileW(w.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Something is there (CREATE_NEW said so) that cannot be opened as itself: a dangling link.
    if (creates && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND))
      return base::Fail(linkError(shown));
    return base::Fail(win::Error("open", shown, err));
  }
  win::Handle h(raw);
  FILE_ATTRIBUTE_TAG_INFO ti{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti))
    return base::Fail(win::Error("open", shown, GetLastError()));
  if (isLink(ti.FileAttributes, ti.ReparseTag) &&
      (ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::Fail(linkError(shown));
  }
  if ((ti.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return base::Fail(base::Error(fmt::format("open {}: is a directory", shown)));
  // The file must be the one its name says: in the same folder, under the same name.
  if (parentFinal.empty()) {
    win::Handle parent = openFolder(parentOf(w));
    if (!parent) return base::Fail(win::Error("open", shown, GetLastError()));
    parentFinal = finalPath(parent.get());
  }
  // Without a final path (Wine, past 260 characters) the reparse point check above stands
  // alone.
  const std::wstring fp = finalPath(h.get());
  const std::wstring name = w.substr(w.find_last_of(L'\\') + 1);
  if (!fp.empty() && !parentFinal.empty() &&
      (!sameText(parentOf(fp), parentFinal) ||
       !sameText(fp.substr(fp.find_last_of(L'\\') + 1), name))) {
    return base::Fail(linkError(shown));
  }
  if (truncate) {
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof))
      return base::Fail(win::Error("truncate", shown, GetLastError()));
  }
  return h.release();
}

// Whether Wine sees through a Unix symbolic link at w: Wine shows such a link to a file as the
// file it points to (no reparse point), and deleting or changing "it" would reach outside. The
// name then opens as a file whose final path is somewhere else. Windows' own links open as
// themselves here (FILE_FLAG_OPEN_REPARSE_POINT) and answer false.
bool seenThrough(const std::wstring& w) {
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  const std::wstring fp = finalPath(h.get());
  win::Handle parent = openFolder(parentOf(w));
  const std::wstring dir = parent ? finalPath(parent.get()) : L"";
  if (fp.empty() || dir.empty()) return false;  // no final path to compare: past 260 characters
  return !sameText(parentOf(fp), dir) ||
         !sameText(fp.substr(fp.find_last_of(L'\\') + 1), w.substr(w.find_last_of(L'\\') + 1));
}

// Runs op; when it fails on a read-only file, clears the attribute once and runs it again
// (removing or replacing a read-only file works on Linux, and clients ship a few).
template <class Op>
bool withWritable(const std::wstring& target, Op op) {
  if (op()) return true;
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (err != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES || seenThrough(target) ||
      (attrs & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetFileAttributesW(target.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    SetLastError(err);
    return false;
  }
  if (op()) return true;
  err = GetLastError();
  SetFileAttributesW(target.c_str(), attrs);
  SetLastError(err);
  return false;
}

// A rename on one volume is only a folder entry: MOVEFILE_WRITE_THROUGH waits for the entry,
// not for the renamed file's data, so a commit flushes that first. A link's data is not ours
// to flush (and the rename moves the link itself).
// A file that cannot be opened for writing at all (a running program's own file, which Windows
// lets be renamed but never written) is not one this process just wrote: it is renamed as it is.
bool flushData(const std::wstring& w) {
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return true;
    SetLastError(err);
    return false;
  }
  BOOL ok = FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return ok != 0;
}

bool moveReplacing(const std::wstring& from, const std::wstring& to, bool durable = true) {
  if (durable && !flushData(from)) return false;
  return withWritable(to, [&] {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)) != 0;
  });
}

// Removes the name w: a file, an empty folder, or a link itself, never what a link points to.
// false with the error in GetLastError.
bool removeName(const std::wstring& w) {
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (seenThrough(w)) {
    // Wine would delete the file the link points to. A rename replaces the link itself: put a
    // new empty file in its place, then delete that. (A link to a folder refuses the rename
    // and stays, with an error.)
    std::wstring tmp = parentOf(w) + L"\\.zorva-remove-" + std::to_wstring(GetCurrentProcessId()) +
                       L"-" + std::to_wstring(GetTickCount64());
    win::Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    if (!f) return false;
    f.reset();
    if (!MoveFileExW(tmp.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      DWORD err = GetLastError();
      DeleteFileW(tmp.c_str());
      SetLastError(err == ERROR_ACCESS_DENIED ? ERROR_CANT_RESOLVE_FILENAME : err);
      return false;
    }
    return DeleteFileW(w.c_str()) != 0;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return RemoveDirectoryW(w.c_str()) != 0;
  return withWritable(w, [&] { return DeleteFileW(w.c_str()) != 0; });
}

}  // namespace

base::Error FsError(std::string_view op, const std::filesystem::path& p,
                    const std::error_code& ec) {
  std::string shown = win::Narrow(p.wstring());
  if (ec.category() == std::system_category())
    return win::Error(op, shown, static_cast<DWORD>(ec.value()));
  if (ec == std::errc::no_such_file_or_directory)
    return base::Error(fmt::format("{} {}: no such file or directory", op, shown), ErrNotExist);
  return base::Error(fmt::format("{} {}: {}", op, shown, base::ToLower(ec.message())));
}

// --- File --------------------------------------------------------------------------------------

void File::reset() {
  if (h_ != kInvalid) CloseHandle(handleOf(h_));
  h_ = kInvalid;
}

base::Status File::Close() {
  intptr_t h = std::exchange(h_, kInvalid);
  if (h != kInvalid && !CloseHandle(handleOf(h)))
    return base::Fail(win::Error("close", path_, GetLastError()));
  return {};
}

base::Result<size_t> File::Read(void* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(handleOf(h_), buf, static_cast<DWORD>(std::min(n, kSlice)), &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return base::Fail(win::Error("read", path_, err));
  }
  return static_cast<size_t>(got);
}

// Positional reads and writes go through an OVERLAPPED offset, which on a synchronous handle
// also moves the file position; it is put back so that Read and Write carry on where they were,
// as with pread and pwrite.
base::Status File::ReadAt(void* buf, size_t n, uint64_t off) const {
  HANDLE h = handleOf(h_);
  LARGE_INTEGER zero{}, pos{};
  SetFilePointerEx(h, zero, &pos, FILE_CURRENT);
  auto* p = static_cast<char*>(buf);
  base::Status st;
  while (n > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, p, static_cast<DWORD>(std::min(n, kSlice)), &got, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_HANDLE_EOF) {
        st = base::Fail(win::Error("read", path_, err));
        break;
      }
      got = 0;
    }
    if (got == 0) {
      st = base::Failf("read {}: unexpected end of file", path_);
      break;
    }
    p += got;
    n -= got;
    off += got;
  }
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  return st;
}

base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handleOf(h_), data.data(), static_cast<DWORD>(std::min(data.size(), kSlice)),
                     &put, nullptr)) {
      return base::Fail(win::Error("write", path_, GetLastError()));
    }
    data.remove_prefix(put);
  }
  return {};
}

base::Status File::WriteAt(const void* buf, size_t n, uint64_t off) {
  HANDLE h = handleOf(h_);
  LARGE_INTEGER zero{}, pos{};
  SetFilePointerEx(h, zero, &pos, FILE_CURRENT);
  const auto* p = static_cast<const char*>(buf);
  base::Status st;
  while (n > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD put = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(std::min(n, kSlice)), &put, &ov)) {
      st = base::Fail(win::Error("write", path_, GetLastError()));
      break;
    }
    p += put;
    n -= put;
    off += put;
  }
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  return st;
}

base::Result<uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(h_), &size))
    return base::Fail(win::Error("stat", path_, GetLastError()));
  return static_cast<uint64_t>(size.QuadPart);
}

base::Status File::Sync() {
  if (!FlushFileBuffers(handleOf(h_))) return base::Fail(win::Error("sync", path_, GetLastError()));
  return {};
}

// Windows runs a program by its name, not by a permission bit.
base::Status File::SetExecutable() { return {}; }

base::Status File::SetModTime(int64_t unixSeconds) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  const uint64_t t = static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  if (!SetFileTime(handleOf(h_), nullptr, &ft, &ft))
    return base::Fail(win::Error("set time", path_, GetLastError()));
  return {};
}

void File::AdviseSequential() {}

// FlushFileBuffers, the only way to the disk here, waits; the commit's flush does that once.
void File::StartWriteback(uint64_t, uint64_t) const {}

base::Result<File> Open(const std::string& path, Mode mode, Perm) {
  // Perm has no counterpart here: files under the user's profile are the user's alone already,
  // and the client folder is shared the way its folder is.
  const std::wstring w = win::LongPath(path);
  if (mode == Mode::kRead) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(win::Error("open", path, GetLastError()));
    return File(fromHandle(h), path);
  }
  HANDLE h =
      TRY(openNoFollow(w, L"", accessFor(mode), createsFor(mode), mode == Mode::kCreate, path));
  return File(fromHandle(h), path);
}

base::Status CopyRange(const File& in, uint64_t from, File& out, uint64_t n) {
  // Windows has no copy between two open files; one bounded buffer does it.
  constexpr size_t kBuf = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kBuf));
    TRY(in.ReadAt(buf.get(), k, from));
    TRY(out.Write(std::string_view(buf.get(), k)));
    from += k;
    n -= k;
  }
  return {};
}

// --- Dir ---------------------------------------------------------------------------------------

void Dir::reset() {
  if (h_ != -1) CloseHandle(handleOf(h_));
  h_ = -1;
}

std::string Dir::PathOf(std::string_view name) const { return joinPath(path_, name); }

base::Result<Dir> Dir::Open(const std::string& path, bool create) {
  if (create) TRY(MakeDirs(path));
  win::Handle h = openFolder(win::LongPath(path));
  if (!h) return base::Fail(win::Error("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Fail(win::Error("open", path, GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return base::Fail(win::Error("open", path, ERROR_DIRECTORY));
  return Dir(fromHandle(h.release()), path);
}

base::Result<Dir> Dir::Walk(std::string_view rel, bool create) {
  std::vector<std::string> comps = base::Split(rel, '/');
  comps.pop_back();  // the last component is the caller's to open
  std::wstring cur = folderPath(handleOf(h_), path_);
  std::wstring root = root_.empty() ? cur : win::Widen(root_);
  std::string path = path_;
  for (const std::string& c : comps) {
    if (c.empty() || c == ".") continue;
    path = joinPath(path, c);
    if (!plainName(c)) return base::Fail(win::Error("open", path, ERROR_INVALID_NAME));
    std::wstring next = cur + L"\\" + win::Widen(c);
    if (create && !CreateDirectoryW(next.c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return base::Fail(win::Error("mkdir", path, err));
    }
    DWORD attrs = GetFileAttributesW(next.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return base::Fail(win::Error(create ? "mkdir" : "open", path, GetLastError()));
    if (isLink(attrs, reparseTag(next))) {
      // A link on the way: followed only when it leads back inside the folder walked from.
      win::Handle target = openFolder(next);
      std::wstring resolved = target ? finalPath(target.get()) : L"";
      if (resolved.empty() || !within(resolved, root)) {
        return base::Fail(base::Error(
            fmt::format("{}: {} is a symbolic link that leads out of the client folder", rel, path),
            ErrLink));
      }
      next = resolved;
      attrs = GetFileAttributesW(next.c_str());
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return base::Fail(win::Error(create ? "mkdir" : "open", path, ERROR_DIRECTORY));
    cur = std::move(next);
  }
  win::Handle h = openFolder(cur);
  if (!h) return base::Fail(win::Error("open", path, GetLastError()));
  Dir out(fromHandle(h.release()), path);
  out.root_ = win::Narrow(root);
  return out;
}

base::Result<File> Dir::OpenFile(std::string_view name, Mode mode, Perm) {
  const std::string shown = PathOf(name);
  if (!plainName(name)) return base::Fail(win::Error("open", shown, ERROR_INVALID_NAME));
  const std::wstring dir = folderPath(handleOf(h_), path_);
  HANDLE h = TRY(openNoFollow(dir + L"\\" + win::Widen(name), dir, accessFor(mode),
                              createsFor(mode), mode == Mode::kCreate, shown));
  return File(fromHandle(h), shown);
}

base::Status Dir::Remove(std::string_view name) {
  const std::string shown = PathOf(name);
  if (!plainName(name)) return base::Fail(win::Error("remove", shown, ERROR_INVALID_NAME));
  const std::wstring w = folderPath(handleOf(h_), path_) + L"\\" + win::Widen(name);
  if (!removeName(w)) return base::Fail(win::Error("remove", shown, GetLastError()));
  return {};
}

base::Status Dir::Replace(std::string_view from, std::string_view to) {
  const std::string shown = PathOf(from) + " " + PathOf(to);
  if (!plainName(from) || !plainName(to))
    return base::Fail(win::Error("rename", shown, ERROR_INVALID_NAME));
  const std::wstring dir = folderPath(handleOf(h_), path_);
  if (!moveReplacing(dir + L"\\" + win::Widen(from), dir + L"\\" + win::Widen(to)))
    return base::Fail(win::Error("rename", shown, GetLastError()));
  return {};
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the rename is on the disk, and NTFS
// journals its folder entries: there is nothing left to force out.
base::Status Dir::Sync() { return {}; }

// --- whole files and names ---------------------------------------------------------------------

base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             std::string_view suffix, Perm perm) {
  const std::string tmp = path + std::string(suffix);
  const std::wstring wtmp = win::LongPath(tmp);
  auto write = [&]() -> base::Status {
    // A leftover temporary may be anything, even a link: start it afresh.
    (void)removeName(wtmp);
    File f = TRY(Open(tmp, Mode::kCreate, perm));
    TRY(f.Write(data));
    TRY(f.Sync());
    TRY(f.Close());
    return Replace(tmp, path);
  };
  auto st = write();
  if (!st) (void)removeName(wtmp);
  return st;
}

base::Status Replace(const std::string& from, const std::string& to) {
  if (!moveReplacing(win::LongPath(from), win::LongPath(to)))
    return base::Fail(win::Error("rename", from + " " + to, GetLastError()));
  return {};
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (!moveReplacing(win::LongPath(from), win::LongPath(to), /*durable=*/false))
    return base::Fail(win::Error("rename", from + " " + to, GetLastError()));
  return {};
}

// NTFS cannot swap two names in one step; the caller replaces instead (MoveFileExW replaces
// the target in one step too).
base::Result<bool> Exchange(const std::string&, const std::string&) { return false; }

base::Status Link(const std::string& existing, const std::string& name) {
  if (!CreateHardLinkW(win::LongPath(name).c_str(), win::LongPath(existing).c_str(), nullptr))
    return base::Fail(win::Error("link", existing + " " + name, GetLastError()));
  return {};
}

base::Status RemoveIfExists(const std::string& path) {
  const std::wstring w = win::LongPath(path);
  if (removeName(w)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  return base::Fail(win::Error("remove", path, err));
}

base::Status MakeDirs(const std::string& path, Perm) {
  const std::wstring w = win::LongPath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return base::Fail(win::Error("mkdir", path, ERROR_DIRECTORY));
  }
  // Past the root: "\\?\C:\" or "\\?\UNC\server\share\".
  size_t start = 0;
  if (w.starts_with(L"\\\\?\\UNC\\")) {
    start = w.find(L'\\', 8);
    if (start != std::wstring::npos) start = w.find(L'\\', start + 1);
  } else if (w.starts_with(L"\\\\?\\")) {
    start = w.find(L'\\', 4);
  }
  for (size_t i = start == std::wstring::npos ? w.size() : start + 1; i <= w.size(); i++) {
    if (i != w.size() && w[i] != L'\\') continue;
    if (w[i - 1] == L'\\') continue;
    std::wstring part = w.substr(0, i);
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
        return base::Fail(win::Error("mkdir", shownPath(part), err));
    }
  }
  attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return base::Fail(win::Error("mkdir", path, GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return base::Fail(win::Error("mkdir", path, ERROR_DIRECTORY));
  return {};
}

// See Dir::Sync: renames are written through, and NTFS journals its folders.
base::Status SyncDir(const std::string& path) {
  if (!IsFolder(path)) return base::Fail(win::Error("open", path, ERROR_PATH_NOT_FOUND));
  return {};
}

// Flushing a whole volume takes administrator rights, which the launcher does not ask for;
// it is tried, and its refusal is not an error: the files that matter are synced one by one.
base::Status SyncFileSystem(const std::string& path) {
  std::wstring w = win::LongPath(path);
  if (!w.starts_with(L"\\\\?\\") || w.size() < 6 || w[5] != L':') return {};
  win::Handle vol(CreateFileW((L"\\\\.\\" + w.substr(4, 2)).c_str(), GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (vol) FlushFileBuffers(vol.get());
  return {};
}

base::Result<FileInfo> Stat(const std::string& path) {
  const std::wstring w = win::LongPath(path);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d))
    return base::Fail(win::Error("stat", path, GetLastError()));
  FileInfo fi;
  if (isLink(d.dwFileAttributes, reparseTag(w))) {
    fi.kind = FileInfo::kLink;
  } else if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fi.kind = FileInfo::kFolder;
  } else if ((d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    fi.kind = FileInfo::kOther;
  }
  fi.size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  fi.executable = fi.kind == FileInfo::kFile;
  return fi;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(win::LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The attributes of what path leads to, links followed.
DWORD targetAttributes(const std::string& path) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

}  // namespace

bool IsFile(const std::string& path) {
  DWORD a = targetAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsFolder(const std::string& path) {
  DWORD a = targetAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Result<std::string> RealPath(const std::string& path) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return base::Fail(win::Error("resolve", path, GetLastError()));
  std::wstring fp = finalPath(h.get());
  if (fp.empty()) return base::Fail(win::Error("resolve", path, GetLastError()));
  return shownPath(fp);
}

// No permission bits to copy; the source must still be there, as on Linux.
base::Status CopyPermissions(const std::string& from, const std::string&) {
  if (GetFileAttributesW(win::LongPath(from).c_str()) == INVALID_FILE_ATTRIBUTES)
    return base::Fail(win::Error("stat", from, GetLastError()));
  return {};
}

// --- lock and modules --------------------------------------------------------------------------

FolderLock::FolderLock(FolderLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(handleOf(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
FolderLock::~FolderLock() {
  if (h_ != -1) CloseHandle(handleOf(h_));
}

base::Result<FolderLock> LockFolder(const std::string& dir, std::string_view name) {
  const std::string path = joinPath(dir, name);
  HANDLE h =
      TRY(openNoFollow(win::LongPath(path), L"", GENERIC_READ | GENERIC_WRITE, true, false, path));
  FolderLock lock;
  lock.h_ = fromHandle(h);
  // A byte-range lock over the whole file: per handle, released when the handle closes or the
  // process ends however it ends.
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
      return base::Fail(base::Error("lock " + path + ": locked", ErrLocked));
    return base::Fail(win::Error("lock", path, err));
  }
  return lock;
}

base::Status ReplaceRunning(const std::string& exe, const std::string& fresh,
                            const std::string& old) {
  return detail::replaceRunningByRenames(exe, fresh, old);
}

}  // namespace platform
