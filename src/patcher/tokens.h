// The web site's access token, kept per user and per web site.
//
// A FileTokens keeps nothing in memory besides its path and its two sealing functions and takes
// no lock: every Load reads the file afresh, and the last file operation wins. It may be used
// from several threads at once (the window's state refresh beside a background sign-in), and
// two launcher processes of the same user and site share the file the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace patcher {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Forgets the token; a store without one is not an error.
  virtual base::Status Clear() = 0;
  // The token, or empty text when there is none.
  virtual base::Result<std::string> Load() = 0;
  // Keeps the token, replacing any earlier one.
  virtual base::Status Save(const std::string& token) = 0;
};

class FileTokens : public TokenStore {
 public:
  using SealFunc = std::function<base::Result<std::string>(std::string_view)>;

  FileTokens(std::string path, SealFunc seal, SealFunc open)
      : Path(std::move(path)), seal(std::move(seal)), open(std::move(open)) {}

  base::Status Clear() override;
  base::Result<std::string> Load() override;
  base::Status Save(const std::string& token) override;

  const std::string Path;

 private:
  SealFunc seal;
  SealFunc open;
};

// "host:port" of the site URL with ":", "/" and "\" made "_"; "site" when it has no host.
std::string siteKey(const std::string& site);

// The current user's sealed store for the web site: <roaming>/ZorvaRO/account-<site key>.token.
// Only computes the path; touches no file.
FileTokens UserTokens(const std::string& site);

}  // namespace patcher
