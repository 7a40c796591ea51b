// The launcher's own update: version order, the newer build the manifest announces, the swap,
// and the start-up clean-up of what a swap leaves behind.
//
// Files beside the running executable exe: exe+".new.part" while the new build downloads,
// exe+".new" once it is complete and checked, exe+".old" for the previous build after the
// swap (the old process keeps running from it). Only one update runs per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "patcher/client.h"
#include "patcher/documents.h"
#include "patcher/download.h"
#include "patcher/mirrors.h"

namespace patcher {

// The manifest's launcher record when it offers a build newer than own; otherwise nothing.
std::optional<Launcher> NewerLauncher(std::string_view own, const Manifest& m);

// Downloads l beside exe from the run's sources (the patch server alone without them), checks
// it and swaps it in, keeping the running build as exe+".old". progress is the download's;
// note hears of a mirror that failed.
base::Status UpdateSelf(const Client& c, const base::Context& ctx, const Launcher& l,
                        const std::string& exe, const ByteProgress& progress,
                        Sources* sources = nullptr,
                        const std::function<void(const std::string&)>& note = nullptr);

// Removes exe+".old", exe+".new" and exe+".new.part", ignoring every error.
void CleanupSelfUpdate(const std::string& exe);

}  // namespace patcher
