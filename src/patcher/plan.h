// The install plan: what the client folder still needs, in the order it is installed.
//
// A Plan is a plain value, read-only once made. Its steps hold copies of the manifest's
// records, so it stays valid after the manifest it was made from is gone. The window, the
// console and the run all plan through MakePlan, so what the player is told is pending is
// what a run installs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/saturate.h"
#include "patcher/client.h"
#include "patcher/documents.h"
#include "patcher/state.h"

namespace patcher {

// Install the full client.
struct BaseStep {
  patcher::Base Base;
  // Bytes the run handles, once per pass: download, verify, unpack. The run's overall
  // fraction is measured in these units.
  int64_t work() const { return base::SatAdd(base::SatAdd(Base.Size, Base.Size), Base.Unpacked); }
};

// Install one patch.
struct PatchStep {
  patcher::Patch Patch;
  // download; verify and apply
  int64_t work() const { return base::SatAdd(Patch.Size, Patch.Size); }
};

using Step = std::variant<BaseStep, PatchStep>;

int64_t Work(const Step& s);
// The manifest's File of the step's archive.
const std::optional<base::RelPath>& FileOf(const Step& s);
// "base" or "patch", as progress reports name the step.
std::string_view KindOf(const Step& s);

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

// What the folder in `state` still needs of the manifest m. Never fails; reads only whether the
// game's executable is there. Callers that start over pass StartingOver(state).
Plan MakePlan(const Client& c, const State& state, const Manifest& m);
// The game's executable, as the configured name or else the manifest names it, is in the client
// folder.
bool HasGame(const Client& c, const Manifest& m);

}  // namespace patcher
