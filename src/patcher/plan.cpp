#include "patcher/plan.h"


#include <algorithm>

#include "patcher/patcher.h"
#include "platform/file.h"

namespace patcher {

int Plan::Patches() const {
  return static_cast<int>(std::count_if(Steps.begin(), Steps.end(),
                                        [](const Step& s) { return s.Kind == kStepPatch; }));
}

std::vector<Patch> Pending(const std::vector<Patch>& patches, int applied) {
  std::vector<Patch> out;
  for (const auto& p : patches) {
    if (p.ID > applied) out.push_back(p);
  }
  return out;
}

bool Client::hasGame(const patcher::Manifest& m) const {
  std::string name = exeName(m);
  if (name.empty()) return false;
  return platform::Exists(cfg.Dir + "/" + name);
}

patcher::Plan Client::Plan(const patcher::State& state, const patcher::Manifest& m) const {
  patcher::Plan plan;
  const patcher::Base* base = m.Base ? &*m.Base : nullptr;
  if (base != nullptr && !hasGame(m)) {
    Step s;
    s.Kind = kStepBase;
    s.Base = *base;
    s.work = 2 * base->Size + base->Unpacked;
    plan.Steps.push_back(std::move(s));
    plan.NeedBase = true;
    plan.Download += base->Size;
    plan.Disk += base->Size + base->Unpacked;
  } else if (base != nullptr && base->File != state.Base) {
    // The folder was not installed from this full client, so what it contains says nothing
    // about the folder.
    base = nullptr;
  }
  // A full client installed by this plan replaces what the folder held, so the number recorded
  // for the old folder no longer says which patches its files contain: patches above the full
  // client's own number are all needed again.
  int from = plan.NeedBase ? base->Through : state.Applied;
  if (base != nullptr && base->Through > from) from = base->Through;
  for (auto& p : Pending(m.Patches, from)) {
    Step s;
    s.Kind = kStepPatch;
    s.work = 2 * p.Size;
    plan.Download += p.Size;
    plan.Disk += 2 * p.Size;
    s.Patch = std::move(p);
    plan.Steps.push_back(std::move(s));
  }
  for (const auto& s : plan.Steps) plan.Work += s.work;
  return plan;
}

}  // namespace patcher
