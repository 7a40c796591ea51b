// The patch run: plan, free-space check, the step installers, the state after every step and
// the closing step, with progress reports through one callback.
//
// Run reports on the thread that called it: the callback and every step's reporter are called
// synchronously there, while the next patch downloads on a thread of its own. One run at a time
// writes the client folder and its state file.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "patcher/client.h"
#include "patcher/documents.h"
#include "patcher/mirrors.h"
#include "patcher/plan.h"
#include "patcher/progress.h"
#include "patcher/state.h"

namespace patcher {

// Free space a plan needs beyond its own estimate.
inline constexpr int64_t kDiskMargin = 64LL << 20;

struct RunResult {
  int patches = 0;
  bool base = false;
};

// Installs what MakePlan finds missing (everything, when reset), reporting through cb, and
// closes with the retargeting of a locally served client. The counts are filled as far as the
// run got, also on error. Files come from sources, the one the launcher update of the same run
// used; without it, from the manifest's mirrors and the patch server.
base::Status Run(const Client& c, const base::Context& ctx, bool reset, const ProgressFunc& cb,
                 const Manifest& m, RunResult* out = nullptr, Sources* sources = nullptr);
// The patch server runs on this machine.
bool ServerIsLocal(const Client& c);

}  // namespace patcher
