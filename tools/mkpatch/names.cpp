/*
 * Decides whether a name may go into a manifest or an archive, by parsing it as a base::RelPath
 * and then asking applier::KeptFiles about it. KeptByPlayers is the shared question, and most
 * checks turn its answer into a message saying what to change. CheckGRFNames collects an archive's
 * entries for CheckArchiveNames, which passes each full client entry on to CheckClientEntry. A
 * check stops at the first bad name.
 */
#include "names.h"

#include "app/buildinfo.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "launcherfile/launcherfile.h"

namespace mkpatch {

// Asks for the default executable first, then for gameExe; one hit is enough. why may be null and
// is written only when the result is true.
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
      // The Windows rule gives a more exact reason, such as a device name, so it is tried before
      // the general message.
      if (auto why = base::WindowsNameProblem(name); !why.empty())
        return base::Failf("{}: {} is {}; players' launchers refuse the whole archive", shown,
                           base::Quote(name), why);
      return base::Failf(
          "{}: {} is not a name inside the client folder; players' launchers refuse the whole "
          "archive",
          shown, base::Quote(name));
    }
    // Full client entries have their own messages, and the data/ exemption below is for patches
    // only.
    if (change == applier::Change::kFullClient) {
      TRY(CheckClientEntry(*rel, shown));
      continue;
    }
    // A patch's data/ files go into the patch archive, never over a file of the folder.
    if (applier::isData(rel->str())) continue;
    if (std::string why; KeptByPlayers(*rel, change, "", &why)) {
      return base::Failf(
          "{}: {} is {}, which players' launchers never replace from a patch; leave it out", shown,
          base::Quote(name), why);
    }
  }
  return {};
}

base::Status CheckClientEntry(const base::RelPath& rel, const std::string& shown) {
  if (!KeptByPlayers(rel, applier::Change::kFullClient, "")) return {};
  // Looks at the last component only. A kept name the launcher does not own is reported as its
  // patch archive, as with local.grf.
  if (launcherfile::Owns(rel.Leaf())) {
    return base::Failf(
        "{}: the full client ships {}, one of the launcher's own files, which players' "
        "launchers never unpack; leave it out",
        shown, rel.str());
  }
  return base::Failf(
      "{}: the full client ships {}, the archive the launcher writes the patches into; "
      "leave it out (each player's launcher makes its own)",
      shown, rel.str());
}

base::Status CheckGRFNames(const std::string& path, const std::string& shown) {
  auto archive = grf::Open(path);
  if (!archive) return base::Fail(base::Wrap(archive.error(), shown + ": not a GRF patch"));
  // Names are copied out so that the archive can be closed before they are judged.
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
  // Asks KeptFiles directly with an empty executable, because KeptByPlayers would also ask on
  // behalf of the default one, which an owner may name here.
  if (!rel || applier::KeptFiles::For("").Why(*rel, applier::Change::kDownload)) {
    return base::Failf("-game-exe {}: want the game's file name inside the client folder",
                       base::Quote(name));
  }
  return {};
}

}  // namespace mkpatch
