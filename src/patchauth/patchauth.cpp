#include "patchauth/patchauth.h"

#include "base/strings.h"
#include "base/time.h"
#include "platform/crypto.h"

namespace patchauth {
namespace {

// A skew within this many seconds of the learnt offset is not worth a retry: the server
// refused the request for another reason.
constexpr int64_t kRetrySkew = 30;

}  // namespace

std::string signature(const std::string& key, const http::Request& req,
                      const std::string& timeText) {
  std::string path, query;
  if (auto u = http::ParseURL(req.url)) {
    path = u->path;
    query = u->query;
  }
  if (path.empty()) path.push_back('/');  // GCC 12 misreads a literal assignment here (-Wrestrict)
  std::string canon = req.method + "\n" + path + "\n" + query + "\n" + timeText;
  return base::Hex(platform::HmacSha256(key, canon));
}

void Sign(http::Request& req, const std::string& key, int64_t unixTime) {
  std::string t = std::to_string(unixTime);
  req.headers.Set("X-Zorva-Time", t);
  req.headers.Set("X-Zorva-Sig", signature(key, req, t));
}

Transport::Transport(std::shared_ptr<http::Transport> base, std::string key,
                     std::function<int64_t()> clock)
    : Base(std::move(base)),
      Key(std::move(key)),
      clock_(clock ? std::move(clock) : std::function<int64_t()>(&base::UnixNow)) {}

int64_t Transport::now() const { return clock_() + offset_.load(); }

base::Result<std::unique_ptr<http::Response>> Transport::RoundTrip(const http::Request& req) {
  // A redirect to another server gets no signature: it would be a credential for ours.
  if (Key.empty() || req.crossOrigin) return Base->RoundTrip(req);
  auto once = [&]() {
    http::Request copy = req;  // own header table; the caller's request stays as it was
    Sign(copy, Key, now());
    return Base->RoundTrip(copy);
  };
  auto resp = once();
  if (!resp || (*resp)->status != 401) return resp;
  long long server = 0;
  if (!base::ParseInt64((*resp)->headers.Get("X-Zorva-Time"), server)) return resp;
  int64_t skew = server - clock_();
  int64_t diff = skew - offset_.load();
  if (diff > -kRetrySkew && diff < kRetrySkew) return resp;
  (*resp)->Close();
  offset_.store(skew);
  return once();
}

}  // namespace patchauth
