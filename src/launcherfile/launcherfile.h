// Which file names belong to the launcher itself. Patches must never overwrite the running
// launcher, its settings or its state, whatever the patch server ships.
#pragma once

#include <string_view>

namespace launcherfile {

// The lock file a launcher holds in the client folder while it may change the folder. Named
// like the launcher's own files, so that no patch, full client or download ever touches it.
inline constexpr char kLockFile[] = "ZorvaRO-Launcher.lock";

// True when a file name (one path component, not a path) is one of the launcher's own: its
// executable, settings and state under the current name, and anything named after the older
// build ("tolvanex...").
bool Owns(std::string_view name);

}  // namespace launcherfile
