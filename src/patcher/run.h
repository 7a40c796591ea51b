// The patch run: plan, free-space check, the step installers, the state after every step and
// the closing step, with progress reports through one callback.
//
// Run reports on the thread that called it: the callback and every step's reporter are called
// synchronously there, while the next patch downloads on a thread of its own. One run at a time writes the client folder and its state file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/plan.h"
#include "patcher/progress.h"
#include "patcher/state.h"
#include "patcher/unzip.h"

namespace patcher {

// The place of a manifest file name in the client folder. A name that is absolute, names a
// drive or climbs with ".." fails: the file would land outside the folder.
base::Result<std::string> clientPath(const std::string& dir, const std::string& file);

// Refuses a manifest file name for a download that would replace a file the client or the
// launcher uses: the launcher's own files, the game executable (exe), DATA.INI and the archives
// the game reads (data.grf, the launcher's archive under either name, those DATA.INI lists).
base::Status checkDownloadName(const std::string& dir, const std::string& file,
                               const std::string& exe);

// Bytes free for this user on the volume holding dir; 0 when unknown.
int64_t diskFree(const std::string& dir);

// Free space a plan needs beyond its own estimate.
inline constexpr int64_t kDiskMargin = 64LL << 20;

// The full client's installer. The folder is the client's; state is the run's, so that the
// unpacking can be marked in the state file while it goes on.
base::Status installBase(const Client& c, const base::Context& ctx, const patcher::Base& b,
                         const Reporter& rep, const Manifest& m, State& state);


}  // namespace patcher
