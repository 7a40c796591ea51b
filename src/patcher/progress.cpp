/*
 * Turns a step's own byte counts into reports on the whole run. StepReporter receives a phase with
 * its done and total, has stepFraction place that within the plan's work, adds a speed from its
 * meter and passes the record to the run's callback. The ranges in place() must add up to each
 * step's work(), or the bar would jump between steps. ToJSON gives the page its form of the same
 * record.
 */
#include "patcher/progress.h"

#include <algorithm>

#include "base/saturate.h"

namespace patcher {

namespace {

// Offset and scale of a phase within its step, in work units.
std::pair<int64_t, int64_t> place(const Step& step, Phase phase) {
  // A scale of zero puts a finished step at its full work, whatever byte counts come with the
  // report.
  if (phase == Phase::kDone) return {Work(step), 0};
  if (const auto* b = std::get_if<BaseStep>(&step)) {
    const int64_t size = b->Base.Size;
    switch (phase) {
      case Phase::kDownload:
        return {0, size};
      case Phase::kVerify:
        return {size, size};
      case Phase::kExtract:
        // With 1000 bytes packed and 3000 unpacked, download covers units 0 to 1000, verify 1000
        // to 2000 and extract 2000 to 5000.
        return {base::SatAdd(size, size), b->Base.Unpacked};
      default:
        return {0, 0};
    }
  }
  const int64_t size = std::get<PatchStep>(step).Patch.Size;
  if (phase == Phase::kDownload) return {0, size};
  // Verify and apply share the second half of a patch's work.
  return {size, size};
}

}  // namespace

std::string_view ToString(Phase p) {
  switch (p) {
    case Phase::kDownload:
      return "download";
    case Phase::kVerify:
      return "verify";
    case Phase::kExtract:
      return "extract";
    case Phase::kApply:
      return "apply";
    case Phase::kDone:
      return "done";
  }
  return "";
}

// The cast truncates, so adding 0.5 first rounds: 0.126 becomes 13.
int Progress::Percent() const { return static_cast<int>(Fraction * 100 + 0.5); }

nlohmann::ordered_json ToJSON(const Progress& p) {
  using OJ = nlohmann::ordered_json;
  OJ j = OJ::object();
  j["kind"] = p.Kind;
  j["patch"] = p.Patch ? ToOrderedJSON(*p.Patch) : OJ(nullptr);
  j["name"] = p.Name;
  j["index"] = p.Index;
  j["total"] = p.Total;
  j["phase"] = ToString(p.Phase);
  j["done"] = p.Done;
  j["bytes"] = p.Bytes;
  j["fraction"] = p.Fraction;
  j["rate"] = p.Rate;
  j["message"] = p.Message;
  return j;
}

double stepFraction(const Plan& plan, const Step& step, int64_t before, Phase phase,
                    int64_t done, int64_t total) {
  // A plan whose files are all empty has no measure; it counts as finished throughout.
  if (plan.Work <= 0) return 1.0;
  auto [offset, scale] = place(step, phase);
  int64_t part = 0;
  if (total > 0 && scale > 0) {
    // Multiplying as doubles avoids the integer overflow that two large byte counts could cause.
    part = static_cast<int64_t>(static_cast<double>(scale) * static_cast<double>(done) /
                                static_cast<double>(total));
  }
  return std::min(1.0,
                  static_cast<double>(before + offset + part) / static_cast<double>(plan.Work));
}

void StepReporter::operator()(Phase phase, int64_t done, int64_t total,
                              const std::string& message) {
  Progress p;
  p.Fraction = stepFraction(plan_, step_, before_, phase, done, total);
  p.Kind = KindOf(step_);
  if (const auto* s = std::get_if<PatchStep>(&step_)) {
    p.Patch = s->Patch;
    p.Name = s->Patch.Name;
  }
  p.Index = index_;
  p.Total = static_cast<int>(plan_.Steps.size());
  p.Phase = phase;
  p.Done = done;
  p.Bytes = total;
  p.Message = message;
  if (total > 0) {
    // The byte count starts over with a new phase, so speed measured across the change would be
    // meaningless. Reports without a total skip the meter and keep a rate of 0.
    if (phase != lastPhase_) {
      meter_.Reset();
      lastPhase_ = phase;
    }
    p.Rate = meter_.Observe(done, RateMeter::Clock::now());
  }
  // An empty callback is allowed; the report is then dropped.
  if (cb_) cb_(p);
}

}  // namespace patcher
