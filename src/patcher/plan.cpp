#include "patcher/plan.h"

#include <algorithm>

#include "base/relpath.h"
#include "base/saturate.h"
#include "patcher/internal.h"
#include "platform/file.h"

namespace patcher {
using base::SatAdd;

int64_t Work(const Step& s) {
  return std::visit([](const auto& step) { return step.work(); }, s);
}

const std::optional<base::RelPath>& FileOf(const Step& s) {
  if (const auto* b = std::get_if<BaseStep>(&s)) return b->Base.File;
  return std::get<PatchStep>(s).Patch.File;
}

std::string_view KindOf(const Step& s) {
  return std::holds_alternative<BaseStep>(s) ? "base" : "patch";
}

int Plan::Patches() const {
  return static_cast<int>(std::count_if(Steps.begin(), Steps.end(), [](const Step& s) {
    return std::holds_alternative<PatchStep>(s);
  }));
}

std::vector<Patch> Pending(const std::vector<Patch>& patches, int applied) {
  std::vector<Patch> out;
  for (const auto& p : patches) {
    if (p.ID > applied) out.push_back(p);
  }
  return out;
}

bool HasGame(const Client& c, const Manifest& m) {
  auto game = base::RelPath::Parse(detail::exeName(c, m));
  return game && platform::Exists(base::Join(c.Config().Dir, *game));
}

Plan MakePlan(const Client& c, const State& state, const Manifest& m) {
  Plan plan;
  const patcher::Base* base = m.Base ? &*m.Base : nullptr;
  // A folder whose full client was being unpacked when a run stopped may already hold the
  // game's executable beside a partial client: it is planned exactly as a folder without the
  // game, whatever numbers the state holds from before.
  if (base != nullptr && (!state.Unpacking.empty() || !HasGame(c, m))) {
    BaseStep s{*base};
    plan.Work = SatAdd(plan.Work, s.work());
    plan.Steps.push_back(std::move(s));
    plan.NeedBase = true;
    plan.Download = SatAdd(plan.Download, base->Size);
    plan.Disk = SatAdd(plan.Disk, SatAdd(base->Size, base->Unpacked));
  } else if (base != nullptr && NameText(base->File) != state.Base) {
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
    plan.Download = SatAdd(plan.Download, p.Size);
    plan.Disk = SatAdd(plan.Disk, SatAdd(p.Size, p.Size));
    auto& s = std::get<PatchStep>(plan.Steps.emplace_back(std::in_place_type<PatchStep>, std::move(p)));
    plan.Work = SatAdd(plan.Work, s.work());
  }
  return plan;
}

}  // namespace patcher
