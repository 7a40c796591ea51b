#include "launcherfile/launcherfile.h"

#include <string>

#include "base/relpath.h"
#include "base/strings.h"

namespace launcherfile {

namespace {

// The names the launcher's own files begin with; a short name Windows gave one of them starts
// like these, whatever the extension.
constexpr std::string_view kOwnStems[] = {"ZorvaRO-Launcher", "tolvanex"};

std::string_view withoutTail(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

}  // namespace

bool Owns(std::string_view name) {
  std::string lower = base::ToLower(name);
  if (base::HasPrefix(lower, "zorvaro-launcher") || base::HasPrefix(lower, "tolvanex")) return true;
  // Any extension: the launcher's files are all named after it. Only the exact shape Windows
  // generates counts, so that game files with a "~" in their names stay installable.
  for (std::string_view stem : kOwnStems) {
    if (base::IsShortNameOf(withoutTail(name), stem, /*anyExtension=*/true)) return true;
  }
  return false;
}

}  // namespace launcherfile
