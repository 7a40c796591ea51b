#include "patcher/selfupdate.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "launcherfile/executable.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "base/strings.h"
#include "patcher/download.h"
#include "patcher/internal.h"
#include "patcher/ranged.h"

namespace patcher {

namespace {

// A signed decimal number, saturated at the 64-bit limits; anything else is 0.
int64_t versionPart(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // Accumulate towards the sign so the smallest value is reachable without overflow.
    if (neg) {
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace

namespace detail {

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.');
  auto pb = base::Split(b, '.');
  if (pa.empty()) pa.emplace_back();
  if (pb.empty()) pb.emplace_back();
  for (size_t i = 0; i < pa.size() || i < pb.size(); i++) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace detail

std::optional<Launcher> LauncherFor(const Manifest& m, std::string_view platform) {
  if (platform == launcherfile::kWindowsX64 && m.Launcher) return m.Launcher;
  auto it = m.Launchers.find(std::string(platform));
  if (it == m.Launchers.end()) {
    it = std::find_if(m.Launchers.begin(), m.Launchers.end(),
                      [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, platform); });
  }
  if (it == m.Launchers.end()) return std::nullopt;
  return it->second;
}

std::optional<Launcher> NewerLauncher(std::string_view own, const Manifest& m) {
  auto l = LauncherFor(m, platform::ExecutablePlatform());
  if (!l || l->File.empty()) return std::nullopt;
  if (detail::compareVersions(l->Version, own) != 1) return std::nullopt;
  return l;
}

base::Status UpdateSelf(const Client& c, const base::Context& ctx, const Launcher& l,
                        const std::string& exe, const ByteProgress& progress, Sources* sources,
                        const std::function<void(const std::string&)>& note) {
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  // A launcher download always starts over: a partial file from another attempt may belong to
  // another build.
  (void)platform::RemoveIfExists(fresh + kPartSuffix);
  detail::dropRanged(fresh);

  Sources serverOnly(c.Config().Server, {});
  TRY(fetchFile(c, ctx, sources ? *sources : serverOnly,
                {.rel = l.File,
                 .file = l.File,
                 .dest = fresh,
                 .size = l.Size,
                 .sha256 = l.SHA256,
                 .progress = progress,
                 .note = note}));
  // A build of another platform would replace this one with a file that cannot start, and the
  // player could not start the launcher again; it is never swapped in.
  const std::string_view own = platform::ExecutablePlatform();
  auto kind = launcherfile::IdentifyFile(fresh);
  if (!kind || !launcherfile::RunsOn(*kind, own)) {
    (void)platform::RemoveIfExists(fresh);
    if (!kind) return base::Fail(kind.error());
    return base::Fail(base::Error(
        fmt::format("launcher {} ({}) is {}, which does not run on {}; this build carries on",
                    l.Version, l.File, launcherfile::Describe(*kind), own),
        ErrLauncherWrongPlatform));
  }

  // The download is an ordinary file; give it the running build's permissions so that it can be
  // started (on systems with an executable bit).
  (void)platform::CopyPermissions(exe, fresh);

  (void)platform::RemoveIfExists(old);
  TRY_WRAP(platform::ReplaceRunning(exe, fresh, old), "cannot replace the launcher");
  return {};
}

}  // namespace patcher
