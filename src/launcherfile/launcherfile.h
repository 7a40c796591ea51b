// Which file names belong to the launcher itself. Patches must never overwrite the running
// launcher, its settings or its state, whatever the patch server ships.
//
// Names are compared the way Windows resolves them, because that is where the client runs: in
// any letter case, without trailing dots and spaces, and through the 8.3 short names that
// Windows gives long names ("ZORVAR~1.EXE" can open "ZorvaRO-Launcher.exe"). Whether two names
// are one file is base::SameFile's to say; which files no server may touch, applier::KeptFiles'.
#pragma once

#include <string_view>

namespace launcherfile {

// The lock file a launcher holds in the client folder while it may change the folder. Named
// like the launcher's own files, so that no patch, full client or download ever touches it.
inline constexpr char kLockFile[] = "ZorvaRO-Launcher.lock";

// True when a file name (one path component, not a path) is one of the launcher's own: its
// executable, settings and state under the current name, and anything named after the older
// build ("tolvanex..."), or a short name Windows could have given one of them.
bool Owns(std::string_view name);

}  // namespace launcherfile
