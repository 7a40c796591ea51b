// The launcher's own update: version order, the newer build the manifest announces, the swap,
// and the start-up clean-up of what a swap leaves behind.
//
// Files beside the running executable exe: exe+".new.part" while the new build downloads,
// exe+".new" once it is complete and checked, exe+".old" for the previous build after the
// swap (the old process keeps running from it). Only one update runs per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "patcher/documents.h"

namespace patcher {

// -1, 0 or +1: the order of two dotted version texts, part by part as signed integers. A
// missing or unreadable part counts as 0, so "1.2" equals "1.2.0" and "2.0-rc1" equals "2.0".
int compareVersions(std::string_view a, std::string_view b);

// The manifest's launcher record when it offers a build newer than own; otherwise nothing.
std::optional<Launcher> NewerLauncher(std::string_view own, const Manifest& m);

// Removes exe+".old", exe+".new" and exe+".new.part", ignoring every error.
void CleanupSelfUpdate(const std::string& exe);

}  // namespace patcher
