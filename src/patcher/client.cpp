#include "patcher/client.h"

#include "patchauth/patchauth.h"
#include "patcher/tokens.h"

namespace patcher {

Client::Client(patcher::Config c, std::shared_ptr<http::Transport> patch,
               std::shared_ptr<http::Transport> site)
    : cfg_(std::move(c)), http_(std::move(patch)), siteHTTP_(std::move(site)) {}

std::shared_ptr<Client> Client::New(patcher::Config cfg) {
  http::CurlOptions po;
  po.responseHeaderTimeout = std::chrono::seconds(60);
  po.userAgent = cfg.UserAgent;
  po.serverName = "the patch server";
  auto signing = std::make_shared<patchauth::Transport>(http::NewCurlTransport(po), cfg.Key);
  http::CurlOptions so;
  so.userAgent = cfg.UserAgent;
  so.serverName = "the website";
  return std::make_shared<Client>(std::move(cfg), std::move(signing), http::NewCurlTransport(so));
}

std::shared_ptr<TokenStore> Client::Tokens() const {
  std::lock_guard lk(tokensMu_);
  if (!tokens_) tokens_ = std::make_shared<FileTokens>(UserTokens(cfg_.Site));
  return tokens_;
}

void Client::SetTokenStore(std::shared_ptr<TokenStore> t) {
  std::lock_guard lk(tokensMu_);
  tokens_ = std::move(t);
}

}  // namespace patcher
