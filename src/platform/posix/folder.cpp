// Listing, removing and resolving folders on Linux, where std::filesystem takes UTF-8 as is.
#include <filesystem>
#include <system_error>

#include "platform/file.h"

namespace platform {

namespace fs = std::filesystem;

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return base::Fail(FsError("open", path, ec));
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(FsError("read", path, ec));
    DirEntry e{it->path().filename().string()};
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a folder is listed as kLink, not
    // kFolder. An entry whose status cannot be read becomes kOther and does not fail the listing.
    switch (it->symlink_status(sec).type()) {
      case fs::file_type::regular:
        e.kind = FileInfo::kFile;
        break;
      case fs::file_type::directory:
        e.kind = FileInfo::kFolder;
        break;
      case fs::file_type::symlink:
        e.kind = FileInfo::kLink;
        break;
      default:
        e.kind = FileInfo::kOther;
        break;
    }
    out.push_back(std::move(e));
  }
  // A failed increment leaves the iterator at the end, which stops the loop, so this check keeps a
  // partial list from passing as complete.
  if (ec) return base::Fail(FsError("read", path, ec));
  return out;
}

base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Fail(FsError("remove", path, ec));
  return {};
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  // The path is tidied as text and need not exist: from /srv, "a/../b" gives "/srv/b".
  fs::path a = fs::absolute(path.empty() ? "." : path, ec);
  return ec ? path : a.lexically_normal().string();
}

}  // namespace platform
