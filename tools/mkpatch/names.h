// The names mkpatch writes into a manifest or an archive, held to the rule players' launchers
// apply to them (base::RelPath, applier::KeptFiles), so that an owner hears of a name the
// launchers would refuse or leave out when publishing, not from players.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "applier/applier.h"
#include "base/error.h"
#include "base/relpath.h"

namespace mkpatch {

// The files players' launchers keep, for a manifest whose game executable is gameExe (may be
// empty): launchers use their own default game executable unless the owner's build has none,
// so both are kept.
bool KeptByPlayers(const base::RelPath& rel, applier::Change change, std::string_view gameExe,
                   std::string* why = nullptr);

// Every entry of an archive (a patch's GRF, a full client's ZIP) as the launchers will take it:
// a name they refuse fails, and so does one they would leave out as a file they keep (a loose
// patch file over DATA.INI, a full client's local.grf). shown names the archive in messages.
base::Status CheckArchiveNames(const std::vector<std::string>& names, applier::Change change,
                               const std::string& shown);
// One entry of a full client: the launchers skip their own files and the archive they merge
// patches into.
base::Status CheckClientEntry(const base::RelPath& rel, const std::string& shown);
// The same as CheckArchiveNames for the entries of the GRF archive at path.
base::Status CheckGRFNames(const std::string& path, const std::string& shown);

// A patch's or full client's file name in the manifest, which is also the name the launchers
// download it to in the client folder.
base::Status CheckDownloadName(const std::string& name, std::string_view gameExe);

// The manifest's game executable: a name inside the folder that is none of the files the
// launchers keep for themselves or the game's archives.
base::Status CheckGameExeName(const std::string& name);

}  // namespace mkpatch
