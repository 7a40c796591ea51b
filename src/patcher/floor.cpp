#include "patcher/floor.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "patcher/tokens.h"

namespace patcher {

std::string UserFloorFile(const std::string& server) {
  auto roaming = platform::RoamingDir();
  std::string dir = (roaming ? *roaming : platform::TempDir()) + "/ZorvaRO";
  // The host alone would mix two patch servers behind one host name; the hash of the whole URL
  // keeps them apart without putting a path's characters into a file name.
  std::string hash = base::Hex(platform::Sha256Sum(server)).substr(0, 12);
  return fmt::format("{}/manifest-{}-{}.version", dir, siteKey(server), hash);
}

std::optional<int64_t> ReadFloor(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  long long v = 0;
  if (!base::ParseInt64(base::TrimSpace(*text), v)) return std::nullopt;
  return v;
}

base::Status RaiseFloor(const std::string& path, int64_t version) {
  if (auto kept = ReadFloor(path); kept && *kept >= version) return {};
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) TRY(platform::MakeDirs(path.substr(0, slash)));
  // Launchers of one user in two folders may write at once: each through its own temporary.
  std::string suffix = ".tmp";
  if (auto r = platform::RandomBytes(6)) suffix += base::Hex(*r);
  return platform::WriteFileAtomic(path, fmt::format("{}\n", version), suffix);
}

}  // namespace patcher
