// The launcher's own update: version order, the newer build the manifest announces, the swap,
// and the start-up clean-up of what a swap leaves behind.
#pragma once

#include <string>

namespace patcher {

// Removes exe+".old", exe+".new" and exe+".new.part", ignoring every error.
void CleanupSelfUpdate(const std::string& exe);

}  // namespace patcher
