// Listing, removing and resolving folders on Windows, in UTF-16 at every call.
#include <windows.h>

#include "platform/file.h"
#include "platform/win/wide.h"

namespace platform {

// Entries come in the order the file system gives them, unsorted. An error partway discards what
// was already collected.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::wstring pattern = win::LongPath(path);
  // "C:\a" becomes "C:\a\*"; without the star the search would match the folder itself, not its
  // contents.
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW fd;
  HANDLE f =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return base::Fail(win::Error("open", path, GetLastError()));
  std::vector<DirEntry> out;
  DWORD err = ERROR_NO_MORE_FILES;
  for (;;) {
    std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") {
      DirEntry e{win::Narrow(name)};
      DWORD a = fd.dwFileAttributes;
      // A symbolic link or a junction; Wine shows a Unix link to a folder with no tag at all.
      DWORD tag = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
      // Tested before the directory bit, since a junction carries both: taken for a folder, it
      // would make RemoveAll descend into its target. Reparse points with other tags fall through
      // to the checks below.
      if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || IsReparseTagNameSurrogate(tag))) {
        e.kind = FileInfo::kLink;
      } else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        e.kind = FileInfo::kFolder;
      } else if ((a & FILE_ATTRIBUTE_DEVICE) != 0) {
        e.kind = FileInfo::kOther;
      }
      out.push_back(std::move(e));
    }
    if (!FindNextFileW(f, &fd)) {
      // Read before FindClose, which may overwrite it.
      err = GetLastError();
      break;
    }
  }
  FindClose(f);
  if (err != ERROR_NO_MORE_FILES) return base::Fail(win::Error("read", path, err));
  return out;
}

// A missing path counts as success. The first failure stops the walk, leaving earlier removals
// done.
base::Status RemoveAll(const std::string& path) {
  auto st = Stat(path);
  if (!st) return base::Is(st.error(), ErrNotExist) ? base::Status{} : base::Fail(st.error());
  if (st->kind == FileInfo::kFolder) {
    // The listing is complete and its search handle closed before the first child goes.
    for (const auto& e : TRY(ReadDir(path))) {
      const std::string child = path + "\\" + e.name;
      if (e.kind == FileInfo::kFolder) {
        TRY(RemoveAll(child));
      } else {
        TRY(RemoveIfExists(child));
      }
    }
  }
  return RemoveIfExists(path);
}

std::string AbsolutePath(const std::string& path) {
  std::wstring w = win::Widen(path.empty() ? "." : path);
  // This call counts the terminator, the next does not: "C:\a" gives 5, then 4.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // The current folder may have changed between the calls, making the result outgrow the buffer.
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return win::Narrow(full);
}

}  // namespace platform
