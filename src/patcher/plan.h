// The install plan: what the client folder still needs, in the order it is installed.
//
// A Plan is a plain value, read-only once made. Its steps hold copies of the manifest's
// records, so it stays valid after the manifest it was made from is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher/documents.h"
#include "patcher/state.h"

namespace patcher {

inline constexpr char kStepBase[] = "base";
inline constexpr char kStepPatch[] = "patch";

struct Step {
  std::string Kind;                     // "base" or "patch"
  std::optional<patcher::Base> Base;    // set for "base" steps
  std::optional<patcher::Patch> Patch;  // set for "patch" steps
  // Bytes the run handles for this step, once per pass: download and verify, plus unpacking
  // for the full client. The run's overall fraction is measured in these units.
  int64_t work = 0;
};

struct Plan {
  std::vector<Step> Steps;  // the full client first, when there is one, then the patches
  bool NeedBase = false;
  int64_t Download = 0;  // bytes to download
  int64_t Disk = 0;      // peak disk need, before the run's own margin
  int64_t Work = 0;      // sum of the steps' work

  int Patches() const;
};

// Copies of the patches numbered above `applied`, in the given order.
std::vector<Patch> Pending(const std::vector<Patch>& patches, int applied);

}  // namespace patcher
