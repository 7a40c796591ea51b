#include <chrono>
#include <cstdint>

#include "base/strings.h"
#include "http/http.h"
#include "patcher/internal.h"

namespace patcher::detail {

base::Error statusError(const std::string& rel, const http::Response& resp) {
  if (resp.status == 401 || resp.status == 403)
    return base::Error(fmt::format("{}: HTTP {}", rel, resp.statusText), ErrServerRefused);
  if (resp.status >= 500 && resp.status != 503)
    return base::Error(fmt::format("{}: HTTP {}", rel, resp.statusText), ErrServerFailed);
  if (resp.status != 429 && resp.status != 503)
    return base::Error(fmt::format("{}: HTTP {}", rel, resp.statusText));
  // A busy server is not a fault of the launcher or the player; they only need to know when to
  // come back, which the server may say in seconds or as a date.
  const std::string busy = fmt::format("the patch server is busy (HTTP {})", resp.statusText);
  const std::string after = std::string(base::TrimSpace(resp.headers.Get("Retry-After")));
  long long secs = 0;
  if (after.empty()) return base::Error(busy + "; try again later");
  if (after.size() <= 9 && base::ParseInt64(after, secs) && secs >= 0) {
    if (secs == 0) return base::Error(busy + "; try again now");
    return base::Error(
        fmt::format("{}; try again in {}", busy, http::Seconds(std::chrono::seconds(secs))));
  }
  return base::Error(fmt::format("{}; try again after {}", busy, after));
}

}  // namespace patcher::detail
