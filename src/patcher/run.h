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
#include "patcher/core.h"
#include "patcher/documents.h"
#include "patcher/plan.h"
#include "patcher/progress.h"
#include "patcher/state.h"

namespace patcher {

// Free space a plan needs beyond its own estimate.
inline constexpr int64_t kDiskMargin = 64LL << 20;

// The Client's patch run, its state file, and the retargeting of a locally served client that
// closes every run.
class ClientRun : public virtual ClientCore {
 public:
  struct RunResult {
    int patches = 0;
    bool base = false;
  };
  // Installs what Plan finds missing (everything, when reset), reporting through cb. The
  // counts are filled as far as the run got, also on error.
  base::Status Run(const base::Context& ctx, bool reset, const ProgressFunc& cb,
                   const patcher::Manifest& m, RunResult* out = nullptr) const;
  // The stored state; the empty state when there is none or it cannot be read.
  patcher::State LoadState() const;
  base::Status saveState(int applied, const std::string& base) const;
  // The patch server runs on this machine.
  bool Local() const;
  // Points a locally served client at this machine; nothing for any other server.
  base::Status localize(const patcher::Manifest& m) const;

 private:
  // The whole handle, for the downloads and the plan.
  const Client& client() const;
};

}  // namespace patcher
