// What every part of the engine handle shares: the settings, the two HTTP clients and the token
// store. Client (patcher.h) is this core plus one part per concern, each declared in the header
// of its concern and deriving virtually from the core, so that there is one core per Client.
//
// The core is read-only once the Client is built, except the default token store, which is
// made once under a lock on first use (tokenStore()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "patcher/config.h"

namespace patcher {

class Client;
struct Manifest;
class TokenStore;

class ClientCore {
 public:
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  patcher::Config Config() const { return cfg; }
  // The game executable's name for this run: the configured one, else the manifest's.
  std::string exeName(const patcher::Manifest& m) const;
  // Bytes free for this user on the volume holding dir; 0 when unknown.
  int64_t diskFree(const std::string& dir) const;

  // The store every web site operation uses: the one set, else the user's sealed file for the
  // configured site, made on first use.
  std::shared_ptr<TokenStore> tokenStore() const;
  void SetTokenStore(std::shared_ptr<TokenStore> t);

  const http::Client& http() const { return http_; }
  const http::Client& siteHTTP() const { return siteHTTP_; }

 protected:
  ClientCore(patcher::Config c, std::shared_ptr<http::Transport> patch,
             std::shared_ptr<http::Transport> site);
  // Only so that the parts have constructors: a virtual base is built by the Client alone, with
  // the constructor above.
  ClientCore() : http_(nullptr), siteHTTP_(nullptr) {}
  ~ClientCore() = default;

  patcher::Config cfg;
  http::Client http_;      // the patch server, every request signed
  http::Client siteHTTP_;  // the web site, unsigned

 private:
  mutable std::mutex tokensMu_;
  mutable std::shared_ptr<TokenStore> tokens_;
};

}  // namespace patcher
