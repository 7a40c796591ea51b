#include "applier/applier.h"

#include <map>

#include "applier/migrate.h"
#include "platform/file.h"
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

std::string lastOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The folder that holds a cleaned path's last component, walked from the client folder so that
// a link planted in the folder cannot steer a patch's write or deletion elsewhere on the
// machine. create: make missing folders; without it a missing folder fails with ErrNotExist.
base::Result<platform::Dir> parentOf(const std::string& dir, const std::string& clean,
                                     bool create) {
  platform::Dir root = TRY(platform::Dir::Open(dir, create));
  return root.Walk(clean, create);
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
  platform::Dir parent = TRY(parentOf(dir, clean, true));
  const std::string last = lastOf(clean);
  const std::string tmpName = last + kLooseSuffix;
  auto dropTmp = [&] { (void)parent.Remove(tmpName); };

  // A leftover temporary from a killed run may be anything, even a link: start it afresh
  // (opening for writing never goes through a link).
  dropTmp();
  platform::File f = TRY(parent.OpenFile(tmpName, platform::Mode::kCreate));
  auto written = f.Write(content);
  if (written) written = f.Close();
  if (!written) {
    f = platform::File();
    dropTmp();
    return written;
  }

  // On Windows a file the game has open cannot be removed; the rename would fail the same way
  // with a less helpful message, so the removal comes first.
  if (auto rm = parent.Remove(last); !rm && !base::Is(rm.error(), platform::ErrNotExist)) {
    dropTmp();
    return base::Failf("{}: {} (is the game still running?)", clean, rm.error().Message());
  }
  return parent.Replace(tmpName, last);
}

base::Result<bool> removeLoose(const std::string& dir, const std::string& clean) {
  auto parent = parentOf(dir, clean, false);
  if (!parent) {
    if (base::Is(parent.error(), platform::ErrNotExist)) return false;
    return base::Fail(std::move(parent).error());
  }
  auto rm = parent->Remove(lastOf(clean));
  if (!rm) {
    if (base::Is(rm.error(), platform::ErrNotExist)) return false;
    return base::Fail(std::move(rm).error());
  }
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
