#include "patcher/state.h"

#include "base/relpath.h"
#include "platform/file.h"
#include "base/json.h"
#include "patcher/config.h"

namespace patcher {

State StartingOver(const State& saved) { return State{0, "", saved.Unpacking}; }

std::string EncodeState(const State& s) {
  nlohmann::ordered_json j;
  j["applied"] = s.Applied;
  if (!s.Base.empty()) j["base"] = s.Base;
  if (!s.Unpacking.empty()) j["unpacking"] = s.Unpacking;
  return j.dump();
}

State DecodeState(std::string_view text) {
  State s;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return s;
  // Field by field, so one damaged value does not cost the others.
  int applied = 0;
  if (base::Get(*j, "applied", applied)) s.Applied = applied;
  std::string str;
  if (base::Get(*j, "base", str)) s.Base = str;
  str.clear();
  if (base::Get(*j, "unpacking", str)) s.Unpacking = str;
  return s;
}

base::Status WriteState(const std::string& dir, const State& s) {
  return platform::WriteFileAtomic(base::JoinOwn(dir, kStateFile), EncodeState(s), ".tmp");
}

State LoadState(const Client& c) {
  auto text = platform::ReadFile(base::JoinOwn(c.Config().Dir, kStateFile));
  if (!text) return {};
  return DecodeState(*text);
}

}  // namespace patcher
