#include "applier/applier.h"

#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "applier/migrate.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "launcherfile/launcherfile.h"
#include "platform/file.h"

namespace applier {
namespace {

constexpr char kLooseSuffix[] = ".tolvanex";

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

std::unexpected<base::Error> UnsafeName(std::string_view name) {
  if (auto why = base::WindowsNameProblem(name); !why.empty())
    return base::Failf("unsafe path in patch: {} ({})", base::Quote(name), why);
  return base::Failf("unsafe path in patch: {}", base::Quote(name));
}

bool isData(std::string_view clean) { return base::HasPrefix(base::ToLower(clean), "data/"); }

KeptFiles KeptFiles::For(std::string_view exe, const std::vector<std::string>& listed) {
  constexpr uint8_t kAll = uint8_t(Change::kDownload) | uint8_t(Change::kPatchFile) |
                           uint8_t(Change::kDeletion) | uint8_t(Change::kFullClient);
  constexpr uint8_t kGameFiles = kAll & ~uint8_t(Change::kFullClient);
  constexpr uint8_t kGameExe = uint8_t(Change::kDownload) | uint8_t(Change::kDeletion);
  KeptFiles k;
  auto add = [&](std::string_view name, uint8_t changes, const char* why) {
    // What Windows would make of a listed name: a trailing dot or space is dropped there.
    std::string spelled(name);
    while (!spelled.empty() && (spelled.back() == '.' || spelled.back() == ' ')) spelled.pop_back();
    if (auto rel = base::RelPath::Parse(spelled))
      k.kept_.push_back({*std::move(rel), changes, why});
  };
  add(kLocalGRF, kAll, "the archive the launcher merges patches into");
  add(kEmbeddedGRF, kAll, "the archive the launcher merges patches into");
  add(kDataINI, kGameFiles, "the game's list of archives");
  add("data.grf", kGameFiles, "one of the game's archives");
  for (const std::string& name : listed) add(name, kGameFiles, "one of the game's archives");
  if (!exe.empty()) add(exe, kGameExe, "the game's executable");
  return k;
}

KeptFiles KeptFiles::In(const std::string& dir, std::string_view exe) {
  return For(exe, readDataINI(base::JoinOwn(dir, kDataINI)));
}

std::optional<std::string> KeptFiles::Why(const base::RelPath& rel, Change change) const {
  if (launcherfile::Owns(rel.Leaf())) return "one of the launcher's own files";
  // rel itself and every folder above it: writing under a kept name would make it a folder.
  std::vector<base::RelPath> reach{rel};
  for (std::string_view up = rel.Parent(); !up.empty();) {
    reach.push_back(*base::RelPath::Parse(up));
    const size_t slash = up.rfind('/');
    up = slash == std::string_view::npos ? std::string_view() : up.substr(0, slash);
  }
  for (const Kept& k : kept_) {
    if ((k.changes & uint8_t(change)) == 0) continue;
    for (const base::RelPath& r : reach) {
      if (base::SameFile(r, k.name)) return k.why;
    }
  }
  return std::nullopt;
}

base::Status writeLoose(const std::string& dir, const std::string& clean,
                        std::string_view content) {
  return writeLoose(dir, clean, [&](platform::File& f) { return f.Write(content); });
}

base::Status writeLoose(const std::string& dir, const std::string& clean,
                        const std::function<base::Status(platform::File&)>& fill) {
  platform::Dir parent = TRY(parentOf(dir, clean, true));
  const std::string last = lastOf(clean);
  const std::string tmpName = last + kLooseSuffix;
  auto dropTmp = [&] { (void)parent.Remove(tmpName); };

  // A leftover temporary from a killed run may be anything, even a link: start it afresh
  // (opening for writing never goes through a link).
  dropTmp();
  platform::File f = TRY(parent.OpenFile(tmpName, platform::Mode::kCreate));
  auto written = fill(f);
  if (written) written = f.Close();
  if (!written) {
    f = platform::File();
    dropTmp();
    return written;
  }

  // Replace forces the file and then its folder entry to the disk before the state can count it.
  // The old file goes only with the rename: removing it first would lose it whenever the rename
  // then fails (on Windows, a scanner holding the fresh temporary for good).
  auto replaced = parent.Replace(tmpName, last);
  if (replaced) return replaced;
  const std::string target = parent.PathOf(last);
  auto info = platform::Stat(target);
  if (info && info->kind == platform::FileInfo::kFolder) {
    // An empty folder in the way goes, as a file would.
    if (auto rm = parent.Remove(last); !rm) {
      dropTmp();
      return base::Failf("{}: {} (is the game still running?)", clean, rm.error().Message());
    }
    replaced = parent.Replace(tmpName, last);
    if (!replaced) dropTmp();
    return replaced;
  }
  dropTmp();
  // On Windows a file the game has open cannot be replaced.
  if (info)
    return base::Failf("{}: {} (is the game still running?)", clean, replaced.error().Message());
  return replaced;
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
  // The state file records the patch next: a deletion lost to a power cut would bring the file
  // back under a state that says it is gone.
  TRY(parent->Sync());
  return true;
}

base::Result<Applied> Apply(const std::string& dir, const std::string& exe,
                            const std::string& patchPath,
                            const std::vector<base::RelPath>& deletes) {
  grf::Archive patch =
      TRY(grf::Open(patchPath, grf::kPatchLimits));  // closed on every way out by its destructor
  Applied out;

  // Everything the patch asks for is looked at before anything is written: a patch with one
  // unsafe name, one damaged or lying entry, or one unsafe deletion changes nothing.
  struct Item {
    base::RelPath rel;
    const grf::Entry* entry;
  };
  std::vector<Item> items;
  // The last record of a name is the one that counts (a later entry replaces an earlier one),
  // so each name is written once, however often the patch repeats it. Archive files are one
  // name per Key, as the archive itself sees them.
  std::unordered_map<std::string, size_t> last;
  for (const grf::Entry& e : patch.Entries()) {
    auto parsed = base::RelPath::Parse(e.Name);
    if (!parsed) return UnsafeName(e.Name);
    base::RelPath rel = *std::move(parsed);
    // Built by appending: GCC's -O3 reads "d" + std::string as an overlapping copy (-Wrestrict).
    const bool data = isData(rel.str());
    std::string key(1, data ? 'd' : 'l');
    key += data ? grf::Key(rel.str()) : rel.str();
    auto [it, fresh] = last.try_emplace(std::move(key), items.size());
    if (fresh) {
      items.push_back({std::move(rel), &e});
    } else {
      items[it->second] = {std::move(rel), &e};
    }
  }
  const KeptFiles kept = KeptFiles::In(dir, exe);

  // Records may share stored bytes; a stream is inflated once however many records name it.
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> checked;
  for (const Item& it : items) {
    if (!isData(it.rel.str()) && kept.Has(it.rel, Change::kPatchFile)) continue;
    const grf::Entry& e = *it.entry;
    if (!checked.emplace(e.DataOffset(), e.CompressedSize, e.Size).second) continue;
    TRY(patch.Check(e));
  }

  std::map<std::string, grf::NewFile> files;
  for (const Item& it : items) {
    const std::string& clean = it.rel.str();
    if (isData(clean)) {
      files[clean] = grf::NewFile{.content = {}, .from = &patch, .entry = *it.entry};
      continue;
    }
    if (auto why = kept.Why(it.rel, Change::kPatchFile)) {
      // The running launcher, its settings and state, the game's archives and the file that
      // tells the game which archives to read: replacing any of them breaks the folder or the
      // launcher.
      out.Kept.push_back({clean, false, *std::move(why)});
      continue;
    }
    TRY(writeLoose(dir, clean, [&](platform::File& f) {
      return patch.Stream(*it.entry, [&](std::string_view piece) { return f.Write(piece); });
    }));
    out.Written++;
  }

  std::vector<std::string> dataDeletes;
  for (const base::RelPath& rel : deletes) {
    if (isData(rel.str())) {
      dataDeletes.push_back(rel.str());
      continue;
    }
    if (auto why = kept.Why(rel, Change::kDeletion)) {
      out.Kept.push_back({rel.str(), true, *std::move(why)});
      continue;
    }
    if (TRY(removeLoose(dir, rel.str()))) out.Deleted++;
  }

  TRY(Migrate(dir, exe));
  const std::string archive = ArchiveName(dir, exe);
  if (!files.empty() || !dataDeletes.empty()) {
    auto merged = grf::MergeFiles(base::JoinOwn(dir, archive), files, dataDeletes);
    if (!merged && base::Is(merged.error(), grf::ErrUnreadable)) {
      // Every later patch would fail the same way: say what gets the player out of it.
      return base::Failf("{} is damaged ({}); Verify & repair rebuilds it", archive,
                         merged.error().Message());
    }
    TRY_WRAP(std::move(merged), archive);
    out.Merged = static_cast<int>(files.size());
    out.Deleted += static_cast<int>(dataDeletes.size());
  }
  return out;
}

}  // namespace applier
