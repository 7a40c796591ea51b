#include "patcher/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/http.h"
#include "base/strings.h"
#include "patcher/patcher.h"
#include "platform/platform.h"

namespace patcher {
namespace {}  // namespace

base::Result<std::string> FileTokens::Load() {
  auto data = base::ReadFile(Path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::string();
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
  if (slash != std::string::npos && slash > 0) TRY(base::MakeDirs(Path.substr(0, slash), 0700));
  base::UniqueFd fd = TRY(base::OpenFile(Path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // An older file may carry wider permissions than the ones it was created with here.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", Path, errno));
  TRY(base::WriteAll(fd.get(), sealed, Path));
  return fd.Close(Path);
}

base::Status FileTokens::Clear() { return base::RemoveIfExists(Path); }

std::string siteKey(const std::string& site) {
  auto u = base::http::ParseURL(site);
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

std::shared_ptr<TokenStore> Client::tokenStore() const {
  std::lock_guard lk(tokensMu_);
  if (!tokens_) tokens_ = std::make_shared<FileTokens>(UserTokens(cfg.Site));
  return tokens_;
}

void Client::SetTokenStore(std::shared_ptr<TokenStore> t) {
  std::lock_guard lk(tokensMu_);
  tokens_ = std::move(t);
}

}  // namespace patcher
