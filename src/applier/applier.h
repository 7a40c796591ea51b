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
  // Names the patch asked to write loose or to delete that the launcher keeps (KeptByLauncher),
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
// one applied. exe is the game executable's name
// (may be empty), which decides the archive layout; deletes is the patch's deletion list.
// Nothing is undone on failure: applying the same patch again completes it.
base::Result<Applied> Apply(const std::string& dir, const std::string& exe,
                            const std::string& patchPath, const std::vector<std::string>& deletes);

// True when a cleaned path lies under data/ (any letter case).
bool isData(std::string_view clean);

// A patch's name as a relative path with "/" separators, or "unsafe path in patch: %q" for
// anything that could leave the client folder: parent steps, absolute and drive or UNC paths,
// any ":", empty components (doubled or trailing "/") and names that are empty once trimmed.
base::Result<std::string> cleanRel(std::string_view name);

// The names a patch never writes loose nor deletes: the launcher's own files (by their last
// component), and at the top of the folder the archive patches merge into (under either of its
// names) and DATA.INI.
bool KeptByLauncher(const base::RelPath& rel);

// Writes one loose file through "<target>.tolvanex" and a rename; fill writes the content. Never
// follows a symbolic link out of the client folder. A target that cannot be replaced (the game
// holds it open on Windows) fails with "<clean>: <cause> (is the game still running?)" and keeps
// its old content.
base::Status writeLoose(const std::string& dir, const std::string& clean, std::string_view content);
base::Status writeLoose(const std::string& dir, const std::string& clean,
                        const std::function<base::Status(platform::File&)>& fill);

// Removes dir/clean (a file, or an empty folder). False when it was not there.
base::Result<bool> removeLoose(const std::string& dir, const std::string& clean);

}  // namespace applier
