/*
 * Decides which base URLs a run's downloads try, and in what order. The constructors filter the
 * manifest's mirrors and turn a seed into a start index; Order walks the list from there, skips
 * failed mirrors and appends the server. Failed feeds the set that Order reads, so both take the
 * mutex. The other fields are set during construction and then only read, without a lock.
 */
#include "patcher/mirrors.h"

#include <cstdlib>
#include <cstring>

#include "http/http.h"
#include "base/strings.h"
#include "platform/crypto.h"

namespace patcher {
namespace {

uint64_t randomSeed() {
  // Whole-program tests pin the start, so that a run meets the mirrors in the manifest's order.
  if (const char* pinned = std::getenv("ZORVA_MIRROR_SEED"); pinned && *pinned) {
    // A negative or unparsable value is ignored and the random seed is used instead.
    if (long long v = 0; base::ParseInt64(pinned, v) && v >= 0) return static_cast<uint64_t>(v);
  }
  auto bytes = platform::RandomBytes(8);
  uint64_t seed = 0;
  // If the random source fails, the seed stays 0 and the run starts at the first mirror kept.
  if (bytes && bytes->size() == 8) std::memcpy(&seed, bytes->data(), 8);
  return seed;
}

}  // namespace

Sources::Sources(std::string server, const std::vector<std::string>& mirrors, uint64_t seed)
    : server_(std::move(server)) {
  auto serverURL = http::ParseURL(server_);
  const bool plainServer = serverURL && base::ToLower(serverURL->scheme) == "http";
  for (std::string m : mirrors) {
    auto u = http::ParseURL(m);
    if (!u || u->host.empty()) continue;
    std::string scheme = base::ToLower(u->scheme);
    if (scheme != "https" && !(scheme == "http" && plainServer)) continue;
    if (!base::HasSuffix(m, "/")) m += "/";
    if (m == server_) continue;
    bool dup = false;
    for (const auto& k : mirrors_) dup = dup || k == m;
    if (!dup) mirrors_.push_back(std::move(m));
  }
  // The check prevents a modulo by zero. With three mirrors, seed 7 starts at index 1, and Order
  // then visits 1, 2, 0.
  if (!mirrors_.empty()) start_ = static_cast<size_t>(seed % mirrors_.size());
}

Sources::Sources(std::string server, const std::vector<std::string>& mirrors)
    : Sources(std::move(server), mirrors, randomSeed()) {}

Sources::Sources(std::string server, const std::vector<std::string>& mirrors,
                 std::optional<patcher::Parallel> parallel)
    : Sources(std::move(server), mirrors, std::move(parallel), randomSeed()) {}

Sources::Sources(std::string server, const std::vector<std::string>& mirrors,
                 std::optional<patcher::Parallel> parallel, uint64_t seed)
    : Sources(std::move(server), mirrors, seed) {
  parallel_ = std::move(parallel);
}

std::vector<std::string> Sources::Order() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < mirrors_.size(); i++) {
    const std::string& m = mirrors_[(start_ + i) % mirrors_.size()];
    if (!failed_.contains(m)) out.push_back(m);
  }
  out.push_back(server_);
  return out;
}

void Sources::Failed(const std::string& base) {
  if (base == server_) return;
  std::lock_guard lk(mu_);
  // Order looks for exact matches, so the base must be spelled as Order returned it, trailing
  // slash included.
  failed_.insert(base);
}

}  // namespace patcher
