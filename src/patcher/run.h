// The patch run: plan, free-space check, the step installers, the state after every step and
// the closing step, with progress reports through one callback.
//
// Run works on one thread from start to end; the callback and every step's reporter are
// called synchronously on it. One run at a time writes the client folder and its state file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"
#include "patcher/plan.h"
#include "patcher/state.h"
#include "patcher/unzip.h"

namespace patcher {

// One progress report of a run.
struct Progress {
  std::string Kind;                     // "base", "patch", "launcher", or empty for the whole run
  std::optional<patcher::Patch> Patch;  // the patch of a "patch" step
  std::string Name;                     // that patch's Name
  int Index = 0;                        // 1-based step; the number of steps in the final report
  int Total = 0;                        // steps in the plan
  std::string Phase;                    // "download", "verify", "extract", "apply" or "done"
  int64_t Done = 0;                     // bytes of the phase handled so far
  int64_t Bytes = 0;                    // bytes of the phase in all; 0 without a byte measure
  double Fraction = 0;                  // the whole run, 0 to 1
  double Rate = 0;                      // smoothed bytes per second of the phase; 0 unmeasured
  std::string Message;                  // a line for the player

  // The fraction as a whole percentage, rounded half up.
  int Percent() const;
};

// The page's form of a report: every key present, "patch" null outside patch steps.
base::Json ToJSON(const Progress& p);

// A step installer's progress: (phase, done, total, message).
using Reporter = std::function<void(const std::string&, int64_t, int64_t, const std::string&)>;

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

// The step installers. The folder is the client's; state is the run's, so that a full client's
// unpacking can be marked in the state file while it goes on.
base::Status installPatch(const Client& c, const base::Context& ctx, const patcher::Patch& p,
                          const Reporter& rep, const Manifest& m);
base::Status installBase(const Client& c, const base::Context& ctx, const patcher::Base& b,
                         const Reporter& rep, const Manifest& m, State& state);

// The overall fraction of a step's report (phase, done of total) when the steps before it
// account for `before` work units.
double stepFraction(const Plan& plan, const Step& step, int64_t before, const std::string& phase,
                    int64_t done, int64_t total);

// The plan a run installs: Client::Plan, plus the full client again when an earlier run was
// stopped while unpacking it.
patcher::Plan runPlan(const Client& c, const State& state, const Manifest& m);

}  // namespace patcher
