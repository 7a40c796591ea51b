#include "patcher/client.h"

#include "patchauth/patchauth.h"
#include "patcher/tokens.h"

namespace patcher {

namespace {

// Every request names the launcher; the patch server and its mirrors get 60 s to send their
// response headers.
http::CurlOptions curlOptions(const Config& cfg, const char* serverName, bool headerWait) {
  http::CurlOptions o;
  if (headerWait) o.responseHeaderTimeout = std::chrono::seconds(60);
  o.userAgent = cfg.UserAgent;
  o.serverName = serverName;
  return o;
}

}  // namespace

Client::Client(patcher::Config c, std::shared_ptr<http::Transport> patch,
               std::shared_ptr<http::Transport> site, std::shared_ptr<http::Transport> mirror)
    : cfg_(std::move(c)),
      http_(patch),
      siteHTTP_(std::move(site)),
      mirrorHTTP_(mirror ? std::move(mirror)
                         : http::NewCurlTransport(curlOptions(cfg_, "the mirror", true)),
                  http::Redirects::kPublic),
      signer_(std::dynamic_pointer_cast<const patchauth::Transport>(patch)) {}

std::optional<int64_t> Client::ServerClock() const {
  if (!signer_ || signer_->Key.empty()) return std::nullopt;
  return signer_->now();
}

std::shared_ptr<Client> Client::New(patcher::Config cfg) {
  auto signing = std::make_shared<patchauth::Transport>(
      http::NewCurlTransport(curlOptions(cfg, "the patch server", true)), cfg.Key, cfg.Now);
  auto site = http::NewCurlTransport(curlOptions(cfg, "the website", false));
  // Mirrors get their own connections: a signed request must never ride to them, and the
  // patch server's pool stays for the documents.
  auto mirror = http::NewCurlTransport(curlOptions(cfg, "the mirror", true));
  return std::make_shared<Client>(std::move(cfg), std::move(signing), std::move(site),
                                  std::move(mirror));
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
