/*
 * Builds the engine's shared core and the Client over it, and answers two questions with
 * fallbacks: which executable to run and how much disk is free.
 */
#include "patcher/core.h"

#include <algorithm>
#include <limits>

#include "patchauth/patchauth.h"
#include "patcher/documents.h"
#include "patcher/patcher.h"

namespace patcher {

ClientCore::ClientCore(patcher::Config c, std::shared_ptr<http::Transport> patch,
                       std::shared_ptr<http::Transport> site)
    : cfg(std::move(c)), http_(std::move(patch)), siteHTTP_(std::move(site)) {}

std::string ClientCore::exeName(const patcher::Manifest& m) const {
  return cfg.Exe.empty() ? m.GameExe : cfg.Exe;
}

// A result of 0 covers a missing probe, a failed one and a full disk alike. Larger counts are
// capped, as the cast could turn them negative.
int64_t ClientCore::diskFree(const std::string& dir) const {
  if (!cfg.DiskFree) return 0;
  auto n = cfg.DiskFree(dir);
  if (!n) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(*n, std::numeric_limits<int64_t>::max()));
}

std::shared_ptr<Client> Client::New(patcher::Config cfg) {
  http::CurlOptions po;
  po.responseHeaderTimeout = std::chrono::seconds(60);
  // Copies the key out before the next statement moves cfg away.
  auto signing = std::make_shared<patchauth::Transport>(http::NewCurlTransport(po), cfg.Key);
  return std::make_shared<Client>(std::move(cfg), std::move(signing), http::NewCurlTransport());
}

}  // namespace patcher
