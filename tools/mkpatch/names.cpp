#include "names.h"

#include "app/buildinfo.h"
#include "base/strings.h"
#include "grf/grf.h"

namespace mkpatch {

bool KeptByPlayers(const base::RelPath& rel, applier::Change change, std::string_view gameExe,
                   std::string* why) {
  for (std::string_view exe : {std::string_view(app::kDefaultExe), gameExe}) {
    if (auto w = applier::KeptFiles::For(exe).Why(rel, change)) {
      if (why) *why = *std::move(w);
      return true;
    }
  }
  return false;
}

base::Status CheckArchiveNames(const std::vector<std::string>& names, applier::Change change,
                               const std::string& shown) {
  for (const std::string& name : names) {
    auto rel = base::RelPath::Parse(name);
    if (!rel) {
      if (auto why = base::WindowsNameProblem(name); !why.empty())
        return base::Failf("{}: {} is {}; players' launchers refuse the whole archive", shown,
                           base::Quote(name), why);
      return base::Failf(
          "{}: {} is not a name inside the client folder; players' launchers refuse the whole "
          "archive",
          shown, base::Quote(name));
    }
    // A patch's data/ files go into the patch archive, never over a file of the folder.
    if (change == applier::Change::kPatchFile && applier::isData(rel->str())) continue;
    if (std::string why; KeptByPlayers(*rel, change, "", &why)) {
      return base::Failf(
          "{}: {} is {}, which players' launchers never replace from {}; leave it out", shown,
          base::Quote(name), why,
          change == applier::Change::kFullClient ? "a full client" : "a patch");
    }
  }
  return {};
}

base::Status CheckGRFNames(const std::string& path, const std::string& shown) {
  auto archive = grf::Open(path);
  if (!archive) return base::Fail(base::Wrap(archive.error(), shown + ": not a GRF patch"));
  std::vector<std::string> names;
  for (const auto& e : archive->Entries()) names.push_back(e.Name);
  (void)archive->Close();
  return CheckArchiveNames(names, applier::Change::kPatchFile, shown);
}

base::Status CheckDownloadName(const std::string& name, std::string_view gameExe) {
  auto rel = base::RelPath::Parse(name);
  if (!rel) {
    if (auto why = base::WindowsNameProblem(name); !why.empty())
      return base::Failf("-file {}: {}; players' launchers refuse the manifest", base::Quote(name),
                         why);
    return base::Failf("-file {}: not a name inside the client folder", base::Quote(name));
  }
  if (std::string why; KeptByPlayers(*rel, applier::Change::kDownload, gameExe, &why)) {
    return base::Failf(
        "-file {}: players' launchers download it under this name in the client folder, where it "
        "is {}; they refuse the manifest. Give it another name",
        base::Quote(name), why);
  }
  return {};
}

base::Status CheckGameExeName(const std::string& name) {
  auto rel = base::RelPath::Parse(name);
  if (!rel || applier::KeptFiles::For("").Why(*rel, applier::Change::kDownload)) {
    return base::Failf("-game-exe {}: want the game's file name inside the client folder",
                       base::Quote(name));
  }
  return {};
}

}  // namespace mkpatch
