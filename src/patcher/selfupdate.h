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

inline constexpr base::ErrorId ErrLauncherWrongPlatform{
    "the offered launcher build does not run on this platform"};

// The manifest's build for a platform ("windows-x64", "linux-x64"), if it offers one. Windows
// reads the `launcher` record, which every Windows build before this one reads too, and only
// when that is absent the "windows-x64" entry of `launchers`; any other platform reads only its
// own entry there, never `launcher`, which is the Windows program.
std::optional<Launcher> LauncherFor(const Manifest& m, std::string_view platform);

// The manifest's build for this launcher's platform when it is newer than own; otherwise
// nothing.
std::optional<Launcher> NewerLauncher(std::string_view own, const Manifest& m);

// Downloads l beside exe from the run's sources (the patch server alone without them), checks
// it and swaps it in, keeping the running build as exe+".old". progress is the download's;
// note hears of a mirror that failed. A download that is not a program of this launcher's
// platform is removed and never swapped in (ErrLauncherWrongPlatform): the running build
// carries on.
base::Status UpdateSelf(const Client& c, const base::Context& ctx, const Launcher& l,
                        const std::string& exe, const ByteProgress& progress,
                        Sources* sources = nullptr,
                        const std::function<void(const std::string&)>& note = nullptr);

// Removes exe+".old", exe+".new" and the new build's partial files, ignoring every error.
void CleanupSelfUpdate(const std::string& exe);

}  // namespace patcher
