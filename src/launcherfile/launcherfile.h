// Which file names belong to the launcher itself. Patches must never overwrite the running
// launcher, its settings or its state, whatever the patch server ships.
#pragma once

#include <string_view>

namespace launcherfile {

// True when a file name (one path component, not a path) is one of the launcher's own: its
// executable, settings and state under the current name, and anything named after the older
// build ("tolvanex...").
bool Owns(std::string_view name);

}  // namespace launcherfile
