#include "patcher/tokens.h"

#include <cerrno>

#include "platform/file.h"
#include "http/http.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace patcher {
base::Result<std::string> FileTokens::Load() {
  auto data = platform::ReadFile(Path);
  if (!data) {
    if (base::Is(data.error(), platform::ErrNotExist)) return std::string();
    return base::Fail(data.error());
  }
  // A file this user cannot open (another user's, or damaged) is a signed-out state: the next
  // sign-in simply overwrites it.
  auto plain = open(*data);
  if (!plain) return std::string();
  return std::string(base::TrimSpace(*plain));
}

base::Status FileTokens::Save(const std::string& token) {
  std::string sealed = TRY(seal(token));
  auto slash = Path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    TRY(platform::MakeDirs(Path.substr(0, slash), platform::Perm::kOwnerOnly));
  // Written beside and renamed in: an older file may carry wider permissions than the ones a
  // new file gets, and a rewrite in place would keep them.
  return platform::WriteFileAtomic(Path, sealed, ".tmp", platform::Perm::kOwnerOnly);
}

base::Status FileTokens::Clear() { return platform::RemoveIfExists(Path); }

std::string siteKey(const std::string& site) {
  auto u = http::ParseURL(site);
  if (!u || u->host.empty()) return "site";
  std::string key = u->port.empty() ? u->host : u->host + ":" + u->port;
  for (char& c : key) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  return key;
}

FileTokens UserTokens(const std::string& site) {
  auto roaming = platform::RoamingDir();
  std::string dir = (roaming ? *roaming : platform::TempDir()) + "/ZorvaRO";
  return FileTokens(dir + "/account-" + siteKey(site) + ".token", &platform::Seal,
                    &platform::Unseal);
}

}  // namespace patcher
