// Applying one downloaded patch (itself a GRF archive) to the client folder: files under
// data/ are merged into the launcher's patch archive, every other file is written loose, and
// the patch's deletions are carried out.
//
// Runs on the task of the patch run or repair, one patch at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
    std::string why;  // KeptFiles::Why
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

// The refusal of a patch's name (an entry or a deletion) that the one name rule turns down, with
// the Windows reason when there is one.
std::unexpected<base::Error> UnsafeName(std::string_view name);

// What a name from the patch server is about to do in the client folder. Each protects its own
// set of files: a patch may bring a new game executable but never delete it, a full client
// brings the game's archives but never the archive the launcher merges patches into.
enum class Change : uint8_t {
  kDownload = 1,    // a patch or full client downloaded under the name, removed once used
  kPatchFile = 2,   // a patch's loose file written under the name
  kDeletion = 4,    // a patch's deletion
  kFullClient = 8,  // a full client's entry unpacked under the name
};

// The one decision on which files in the client folder no server may replace or delete, through
// base::SameFile, at any depth:
// - the launcher's own files (by their last component, in any folder): never;
// - the archive patches merge into, under either of its names: never;
// - DATA.INI, data.grf and whatever else DATA.INI lists: never by a download, a patch's loose
//   file or a deletion (a patch changes archives through its data/ files; one that wrote or
//   deleted a whole archive would lose part of the client's base, which only a new full client
//   brings back). A full client brings them;
// - the game executable: never by a download or a deletion. Without it every later start
//   takes the folder for one without a game and fetches the full client again.
// A name under one of these (a folder "local.grf/") is kept as the file itself.
class KeptFiles {
 public:
  // The files kept in the client folder dir whose game executable is exe (may be empty);
  // the archives DATA.INI lists are read from dir.
  static KeptFiles In(const std::string& dir, std::string_view exe);
  // The same for a folder that is not at hand: listed stands for the archives DATA.INI lists.
  static KeptFiles For(std::string_view exe, const std::vector<std::string>& listed = {});

  // What rel is, worded to follow the name in a message ("the game's executable"), when the
  // change may not touch it; nothing when it may.
  std::optional<std::string> Why(const base::RelPath& rel, Change change) const;
  bool Has(const base::RelPath& rel, Change change) const { return Why(rel, change).has_value(); }

 private:
  struct Kept {
    base::RelPath name;
    uint8_t changes;  // Change bits
    const char* why;
  };
  std::vector<Kept> kept_;
};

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
