
#include "patcher/selfupdate.h"
#include "platform/file.h"

namespace patcher {

void CleanupSelfUpdate(const std::string& exe) {
  // Missing files are the normal case, and the previous build may still be running from
  // ".old" right after a restart; a later start removes it then.
  for (const char* suffix : {".old", ".new", ".new.part"}) (void)platform::RemoveIfExists(exe + suffix);
}

}  // namespace patcher
