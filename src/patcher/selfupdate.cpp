#include "patcher/selfupdate.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/file.h"
#include "base/strings.h"
#include "patcher/download.h"
#include "patcher/patcher.h"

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

std::optional<Launcher> NewerLauncher(std::string_view own, const Manifest& m) {
  if (!m.Launcher || m.Launcher->File.empty()) return std::nullopt;
  if (compareVersions(m.Launcher->Version, own) != 1) return std::nullopt;
  return m.Launcher;
}

base::Status Client::UpdateSelf(const base::Context& ctx, const patcher::Launcher& l,
                                const std::string& exe, const ByteProgress& progress) const {
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  // A launcher download always starts over: a partial file from another attempt may belong to
  // another build.
  (void)base::RemoveIfExists(fresh + kPartSuffix);

  TRY_WRAP(downloadFile(ctx, l.File, fresh, l.Size, progress), "download " + l.File);
  std::string sum = TRY(hashFile(fresh, nullptr));
  if (!base::EqualFold(sum, l.SHA256)) {
    (void)base::RemoveIfExists(fresh);
    return base::Failf("{} is corrupt (checksum mismatch); try again", l.File);
  }

  // The download is an ordinary file; give it the running build's permissions so that it can be
  // started (on systems with an executable bit).
  std::error_code ec;
  auto perms = std::filesystem::status(exe, ec).permissions();
  if (ec || perms == std::filesystem::perms::unknown) perms = std::filesystem::perms(0755);
  std::filesystem::permissions(fresh, perms, ec);

  (void)base::RemoveIfExists(old);
  // The running file is only ever renamed or linked, never overwritten: the process still runs
  // from it. Where the file system has hard links, the old build gets its second name first
  // and the new one replaces the player's name in a single rename, so that a launcher closed or
  // killed in between still leaves one to start.
  if (::link(exe.c_str(), old.c_str()) == 0) {
    if (auto st = base::Rename(fresh, exe); !st) {
      (void)base::RemoveIfExists(old);
      (void)base::RemoveIfExists(fresh);
      return base::Fail(base::Wrap(st.error(), "cannot replace the launcher"));
    }
    return {};
  }
  if (auto st = base::Rename(exe, old); !st) {
    (void)base::RemoveIfExists(fresh);
    return base::Fail(base::Wrap(st.error(), "cannot replace the launcher"));
  }
  if (auto st = base::Rename(fresh, exe); !st) {
    (void)base::Rename(old, exe);
    return base::Fail(base::Wrap(st.error(), "cannot replace the launcher"));
  }
  return {};
}

}  // namespace patcher
