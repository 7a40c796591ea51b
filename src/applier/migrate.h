// The client's archive layout. Game executables find their archives either through the text
// file DATA.INI (the launcher's archive is then "local.grf", listed first) or through names
// built into the executable, recognised by the text "odata.grf" inside it (the launcher's
// archive is then "odata.grf" and DATA.INI goes). Migrate keeps the folder in the layout that
// the configured executable calls for, moving the launcher's archive when that changes.
//
// Called from the task of the patch run or repair; nothing here locks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace applier {

inline constexpr char kDataINI[] = "DATA.INI";
inline constexpr char kLocalGRF[] = "local.grf";
inline constexpr char kEmbeddedGRF[] = "odata.grf";

// True when the file's bytes contain "odata.grf" in any letter case. A file that cannot be read
// answers false.
bool ReadsEmbeddedGRF(const std::string& exePath);
// The same search with a given buffer size (tests prove that matches across buffers are found).
bool readsEmbeddedGRF(const std::string& exePath, size_t bufSize);

// The launcher's patch archive in dir for the executable exe (relative to dir, may be empty).
std::string ArchiveName(const std::string& dir, const std::string& exe);

// Brings dir into the layout exe calls for; an empty exe changes nothing.
base::Status Migrate(const std::string& dir, const std::string& exe);
base::Status toEmbedded(const std::string& dir);
base::Status toDataINI(const std::string& dir);
// Renames dir/from to dir/to; when both exist the archive already under `to` wins.
base::Status moveArchive(const std::string& dir, const std::string& from, const std::string& to);
// Rewrites DATA.INI with local.grf first, then the archives it listed before (default data.grf).
base::Status writeDataINI(const std::string& dir);
// The archive names of DATA.INI's data section other than local.grf, in file order.
std::vector<std::string> readDataINI(const std::string& path);

}  // namespace applier
