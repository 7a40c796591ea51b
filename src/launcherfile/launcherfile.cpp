#include "launcherfile/launcherfile.h"

#include "base/strings.h"

namespace launcherfile {

bool Owns(std::string_view name) {
  std::string lower = base::ToLower(name);
  return base::HasPrefix(lower, "zorvaro-launcher") || base::HasPrefix(lower, "tolvanex");
}

}  // namespace launcherfile
