#include "applier/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "applier/migrate.h"
#include "base/file.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "launcherfile/launcherfile.h"

namespace applier {
namespace {

constexpr char kLooseSuffix[] = ".tolvanex";

std::string join(const std::string& dir, std::string_view rel) {
  if (rel.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + std::string(rel);
  return dir + "/" + std::string(rel);
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || base::HasPrefix(path, root + "/");
}

base::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return base::Fail(base::ErrnoError("resolve", path, errno));
  return std::string(buf);
}

// The folder that holds the last component of a cleaned path, and that component's name.
struct Parent {
  base::UniqueFd fd;
  std::string path;  // for messages
  std::string last;  // the file name inside it
};

// Opens the Parent of a cleaned path by walking from the client folder one component at a time.
// Symbolic links on the way are followed only when they lead back into the client folder, so a
// link planted in the folder cannot steer a patch's write or deletion elsewhere on the machine.
class Walker {
 public:
  Walker(const std::string& dir, const std::string& clean) : dir_(dir), clean_(clean) {}

  // create: make missing folders (0755). Without it a missing folder fails with ErrNotExist.
  base::Result<Parent> open(bool create) {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(dir_, ec);  // opening it below reports any failure
    }
    base::UniqueFd cur = TRY(base::OpenFile(dir_, O_RDONLY | O_DIRECTORY));
    std::vector<std::string> comps = base::Split(clean_, '/');
    std::string rel;
    for (size_t i = 0; i + 1 < comps.size(); i++) {
      const std::string& c = comps[i];
      rel += (rel.empty() ? "" : "/") + c;
      if (c == ".") continue;
      cur = TRY(enter(cur.get(), c, join(dir_, rel), create));
    }
    return Parent{std::move(cur), join(dir_, rel), comps.back()};
  }

 private:
  base::Result<base::UniqueFd> enter(int parent, const std::string& name, const std::string& path,
                                     bool create) {
    if (create && ::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir", path, errno));
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return base::UniqueFd(fd);
    int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return follow(path);
    }
    return base::Fail(base::ErrnoError(create ? "mkdir" : "open", path, err));
  }

  base::Result<base::UniqueFd> follow(const std::string& path) {
    if (root_.empty()) root_ = TRY(realPath(dir_));
    std::string target = TRY(realPath(path));
    if (!within(target, root_)) {
      return base::Failf("{}: {} is a symbolic link that leads out of the client folder", clean_,
                         path);
    }
    return base::OpenFile(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }

  const std::string& dir_;
  const std::string& clean_;
  std::string root_;  // the client folder with every link resolved, once needed
};

// Removes a file or an empty folder. Returns 0, or the errno that explains the failure best: a
// folder that is not empty reports that rather than "is a directory".
int removeAt(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
  int err = errno;
  if (err == ENOENT) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTDIR) err = errno;
  return err;
}

}  // namespace

bool isData(std::string_view clean) { return base::HasPrefix(base::ToLower(clean), "data/"); }

base::Result<std::string> cleanRel(std::string_view name) {
  auto refuse = [&] { return base::Failf("unsafe path in patch: {}", base::Quote(name)); };
  std::string p = base::ReplaceAll(std::string(base::TrimSpace(name)), "\\", "/");
  if (base::HasPrefix(p, "./")) p.erase(0, 2);
  // Leading "/" also covers UNC paths (\\server\share) and rooted Windows paths; ":" covers
  // drive letters, drive-relative paths and alternate data streams.
  // A zero byte would cut the name short in every system call: "..\0x" would pass as a name
  // here and then act as "..".
  if (p.empty() || p[0] == '/' || p.find(':') != std::string::npos ||
      p.find('\0') != std::string::npos) {
    return refuse();
  }
  for (const std::string& c : base::Split(p, '/')) {
    if (c.empty() || c == "..") return refuse();
  }
  return p;
}

base::Status writeLoose(const std::string& dir, const std::string& clean,
                        std::string_view content) {
  Walker walker(dir, clean);
  Parent parent = TRY(walker.open(true));
  const std::string target = join(parent.path, parent.last);
  const std::string tmpName = parent.last + kLooseSuffix;
  const std::string tmp = target + kLooseSuffix;
  auto dropTmp = [&] { ::unlinkat(parent.fd.get(), tmpName.c_str(), 0); };

  // A leftover temporary from a killed run may be anything, even a link: start it afresh and
  // never open it through a link.
  dropTmp();
  int raw = ::openat(parent.fd.get(), tmpName.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (raw < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  base::UniqueFd fd(raw);
  auto written = base::WriteAll(fd.get(), content, tmp);
  if (written) written = fd.Close(tmp);
  if (!written) {
    fd.reset();
    dropTmp();
    return written;
  }

  // On Windows a file the game has open cannot be removed; the rename would fail the same way
  // with a less helpful message, so the removal comes first.
  if (int err = removeAt(parent.fd.get(), parent.last); err != 0 && err != ENOENT) {
    dropTmp();
    return base::Failf("{}: {} (is the game still running?)", clean,
                       base::ErrnoError("remove", target, err).Message());
  }
  if (::renameat(parent.fd.get(), tmpName.c_str(), parent.fd.get(), parent.last.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp + " " + target, errno));
  }
  return {};
}

base::Result<bool> removeLoose(const std::string& dir, const std::string& clean) {
  Walker walker(dir, clean);
  auto parent = walker.open(false);
  if (!parent) {
    if (base::Is(parent.error(), base::ErrNotExist)) return false;
    return base::Fail(std::move(parent).error());
  }
  int err = removeAt(parent->fd.get(), parent->last);
  if (err == ENOENT) return false;
  if (err != 0)
    return base::Fail(base::ErrnoError("remove", join(parent->path, parent->last), err));
  return true;
}

base::Result<Applied> Apply(const std::string& dir, const std::string& exe,
                            const std::string& patchPath, const std::vector<std::string>& deletes) {
  grf::Archive patch = TRY(grf::Open(patchPath));  // closed on every way out by its destructor
  Applied out;

  std::map<std::string, std::string> files;
  for (const grf::Entry& e : patch.Entries()) {
    std::string clean = TRY(cleanRel(e.Name));
    std::string content = TRY(patch.Read(e));
    if (isData(clean)) {
      files[clean] = std::move(content);
      continue;
    }
    std::string_view last = clean;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
      last.remove_prefix(slash + 1);
    if (launcherfile::Owns(last)) continue;
    TRY(writeLoose(dir, clean, content));
    out.Written++;
  }

  std::vector<std::string> dataDeletes;
  for (const std::string& name : deletes) {
    std::string clean = TRY(cleanRel(name));
    if (isData(clean)) {
      dataDeletes.push_back(std::move(clean));
      continue;
    }
    if (TRY(removeLoose(dir, clean))) out.Deleted++;
  }

  TRY(Migrate(dir, exe));
  const std::string archive = ArchiveName(dir, exe);
  if (!files.empty() || !dataDeletes.empty()) {
    TRY_WRAP(grf::Merge(join(dir, archive), files, dataDeletes), archive);
    out.Merged = static_cast<int>(files.size());
    out.Deleted += static_cast<int>(dataDeletes.size());
  }
  return out;
}

}  // namespace applier
