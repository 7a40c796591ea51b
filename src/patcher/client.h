// The patch engine's handle: the settings, the two HTTP clients and the token store. Every
// operation of the engine is a free function over it, declared in the header of its concern
// (documents.h, plan.h, run.h, site.h, ...), so that each says in its signature what it needs.
//
// One Client is built at start-up and then shared, read-only, by the window's thread and the
// background tasks. The one part that changes is the default token store, made once under a
// lock on first use (Tokens()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "http/http.h"
#include "patcher/config.h"

namespace patcher {

class TokenStore;
}  // namespace patcher
namespace patchauth {
class Transport;
}
namespace patcher {

class Client {
 public:
  // The handle over given transports (tests, tools). Without a mirror transport, mirrors are
  // reached through a plain one like New's.
  Client(patcher::Config cfg, std::shared_ptr<http::Transport> patch,
         std::shared_ptr<http::Transport> site, std::shared_ptr<http::Transport> mirror = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds the handle: a signing patch-server client with a 60 s bound on response headers, a
  // plain client with the same bound for the mirrors, and a separate plain client for the web
  // site. The token store stays unset.
  static std::shared_ptr<Client> New(patcher::Config cfg);

  const patcher::Config& Config() const { return cfg_; }
  // The patch server, every request signed.
  const http::Client& PatchHTTP() const { return http_; }
  // The web site, unsigned.
  const http::Client& SiteHTTP() const { return siteHTTP_; }
  // The manifest's mirrors: no signature, no token, no cookies. Whatever they serve is trusted
  // only through the manifest's SHA-256, and the signing key stays with the patch server. Their
  // redirects stay on http(s) and off this machine and its link (http::Redirects::kPublic).
  const http::Client& MirrorHTTP() const { return mirrorHTTP_; }

  // The store every web site operation uses: the one set, else the user's sealed file for the
  // configured site, made on first use.
  // The patch server's clock in Unix seconds, as far as request signing has learnt it (the
  // player's clock plus the offset a 401 taught); none when requests go out unsigned.
  std::optional<int64_t> ServerClock() const;

  std::shared_ptr<TokenStore> Tokens() const;
  void SetTokenStore(std::shared_ptr<TokenStore> t);

 private:
  const patcher::Config cfg_;
  const http::Client http_;
  const http::Client siteHTTP_;
  const http::Client mirrorHTTP_;
  const std::shared_ptr<const patchauth::Transport> signer_;
  mutable std::mutex tokensMu_;
  mutable std::shared_ptr<TokenStore> tokens_;
};

}  // namespace patcher
