// Progress of a run: the report record, its page form, and how a step's own measure (phase,
// bytes done of total) becomes the run's overall fraction and speed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patcher/documents.h"
#include "patcher/plan.h"
#include "patcher/rate.h"

namespace patcher {

enum class Phase { kDownload, kVerify, kExtract, kApply, kDone };

// "download", "verify", "extract", "apply", "done": the page's words.
std::string_view ToString(Phase p);

// One progress report of a run.
struct Progress {
  std::string Kind;                     // "base", "patch", "launcher", or empty for the whole run
  std::optional<patcher::Patch> Patch;  // the patch of a "patch" step
  std::string Name;                     // that patch's Name
  int Index = 0;                        // 1-based step; the number of steps in the final report
  int Total = 0;                        // steps in the plan
  patcher::Phase Phase = patcher::Phase::kDone;
  int64_t Done = 0;                     // bytes of the phase handled so far
  int64_t Bytes = 0;                    // bytes of the phase in all; 0 without a byte measure
  double Fraction = 0;                  // the whole run, 0 to 1
  double Rate = 0;                      // smoothed bytes per second of the phase; 0 unmeasured
  std::string Message;                  // a line for the player

  // The fraction as a whole percentage, rounded half up.
  int Percent() const;
};

using ProgressFunc = std::function<void(const Progress&)>;

// The page's form of a report: every key present, in the record's order, "patch" null outside
// patch steps.
nlohmann::ordered_json ToJSON(const Progress& p);

// A step installer's progress: (phase, done, total, message).
using Reporter = std::function<void(Phase, int64_t, int64_t, const std::string&)>;

// The overall fraction of a step's report (phase, done of total) when the steps before it
// account for `before` work units.
double stepFraction(const Plan& plan, const Step& step, int64_t before, Phase phase,
                    int64_t done, int64_t total);

// Turns one step's (phase, done, total, message) into Progress records for the run's callback,
// with a speed meter that starts afresh at every phase.
class StepReporter {
 public:
  StepReporter(const Plan& plan, const Step& step, int index, int64_t before,
               const ProgressFunc& cb)
      : plan_(plan), step_(step), index_(index), before_(before), cb_(cb) {}

  void operator()(Phase phase, int64_t done, int64_t total, const std::string& message);

 private:
  const Plan& plan_;
  const Step& step_;
  int index_;
  int64_t before_;
  const ProgressFunc& cb_;
  RateMeter meter_;
  std::optional<Phase> lastPhase_;
};

}  // namespace patcher
