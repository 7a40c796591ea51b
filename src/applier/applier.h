// Applying one downloaded patch (itself a GRF archive) to the client folder: files under
// data/ are merged into the launcher's patch archive, every other file is written loose, and
// the patch's deletions are carried out.
//
// Runs on the task of the patch run or repair, one patch at a time; nothing here locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/relpath.h"
#include "platform/file.h"

namespace applier {

struct Applied {
  int Merged = 0;   // data/ files merged into the patch archive
  int Written = 0;  // loose files written
  int Deleted = 0;  // loose files removed, plus every archive deletion when a merge took place
  // Names the patch asked to write loose or to delete that the launcher keeps (KeptFiles),
  // left as they were.
  struct KeptName {
    std::string name;
    bool deletion = false;
  };
  std::vector<KeptName> Kept;
};

// Brings the client folder dir up to the patch at patchPath. Nothing is written until every
// name is known to be safe and every entry to inflate to exactly its declared size; entries go
// through in bounded memory, archive files copied as stored. The last record of a name is the
// one applied. exe is the game executable's name (may be empty), which decides the archive
// layout; deletes is the patch's deletion list, checked by the one name rule when the manifest
// was read.
// Nothing is undone on failure: applying the same patch again completes it.
base::Result<Applied> Apply(const std::string& dir, const std::string& exe,
                            const std::string& patchPath,
                            const std::vector<base::RelPath>& deletes);

// True when a cleaned path lies under data/ (any letter case).
bool isData(std::string_view clean);

// The files in the client folder that neither a patch nor a download ever replaces or deletes:
// the launcher's own (by their last component, in any folder) and, at the top of the folder,
// DATA.INI and every archive the game reads: data.grf, the archive patches merge into under
// either of its names, and whatever else DATA.INI lists.
//
// A patch changes the game's archives through its data/ files, which merge into the patch
// archive that DATA.INI puts first; it never needs to write or delete a whole archive. One that
// did would replace or remove part of the client's base (data.grf alone is gigabytes), which
// only a new full client brings back, and a download under such a name would do the same, as
// the downloaded patch is deleted once applied. So the download check and the applier keep the
// same files.
class KeptFiles {
 public:
  // Reads the archives DATA.INI lists in the client folder dir.
  static KeptFiles In(const std::string& dir);
  bool Has(const base::RelPath& rel) const;

 private:
  std::vector<std::string> top_;  // the names kept at the top of the folder
};

// Writes one loose file through "<target>.tolvanex" and a rename; fill writes the content. Never follows a symbolic link
// out of the client folder. A target that cannot be removed fails with
// "<clean>: <cause> (is the game still running?)".
base::Status writeLoose(const std::string& dir, const std::string& clean, std::string_view content);
base::Status writeLoose(const std::string& dir, const std::string& clean,
                        const std::function<base::Status(platform::File&)>& fill);

// Removes dir/clean (a file, or an empty folder). False when it was not there.
base::Result<bool> removeLoose(const std::string& dir, const std::string& clean);

}  // namespace applier
