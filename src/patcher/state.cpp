#include "patcher/state.h"

#include <mutex>

#include "base/relpath.h"
#include "platform/file.h"
#include "base/json.h"
#include "patcher/config.h"

namespace patcher {

namespace {

// Every write of the state file in this process, each a read of the file and a write of it.
std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}

// The state in the file; the empty state when there is no file. A file that is there but cannot
// be read is an error, so that writing back what was read never wipes it.
base::Result<State> readState(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), platform::ErrNotExist)) return State{};
    return base::Fail(std::move(text).error());
  }
  return DecodeState(*text);
}

}  // namespace

State StartingOver(const State& saved) {
  return State{0, "", saved.Unpacking, saved.ManifestVersion};
}

std::string EncodeState(const State& s) {
  nlohmann::ordered_json j;
  j["applied"] = s.Applied;
  if (!s.Base.empty()) j["base"] = s.Base;
  if (!s.Unpacking.empty()) j["unpacking"] = s.Unpacking;
  if (s.ManifestVersion) j["manifest_version"] = *s.ManifestVersion;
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
  std::optional<int64_t> version;
  if (base::Get(*j, "manifest_version", version)) s.ManifestVersion = version;
  return s;
}

base::Status WriteState(const std::string& dir, const State& s) {
  const std::string path = base::JoinOwn(dir, kStateFile);
  std::lock_guard lock(writeMu());
  State out = s;
  // A run holds the state it loaded at its start; a newer manifest accepted since then stays.
  if (auto kept = readState(path);
      kept && kept->ManifestVersion &&
      (!out.ManifestVersion || *out.ManifestVersion < *kept->ManifestVersion))
    out.ManifestVersion = kept->ManifestVersion;
  return platform::WriteFileAtomic(path, EncodeState(out), ".tmp");
}

base::Status RecordManifestVersion(const std::string& dir, int64_t version) {
  const std::string path = base::JoinOwn(dir, kStateFile);
  std::lock_guard lock(writeMu());
  State s = TRY(readState(path));
  if (s.ManifestVersion && *s.ManifestVersion >= version) return {};
  s.ManifestVersion = version;
  return platform::WriteFileAtomic(path, EncodeState(s), ".tmp");
}

State LoadState(const Client& c) {
  auto text = platform::ReadFile(base::JoinOwn(c.Config().Dir, kStateFile));
  // A check leaves an older build's state file where it is (AdoptLegacyFiles), and plans from it.
  if (!text && base::Is(text.error(), platform::ErrNotExist))
    text = platform::ReadFile(base::JoinOwn(c.Config().Dir, kLegacyStateFile));
  if (!text) return {};
  return DecodeState(*text);
}

}  // namespace patcher
