// Request signing for the patch server.
//
// Transport wraps the real transport and adds "X-Zorva-Time" and "X-Zorva-Sig" to every
// request: an HMAC-SHA256 over method, escaped path, raw query and the time. A 401 that carries
// the server's clock teaches the transport its clock offset and the request is sent once more.
// A redirect hop that has left the patch server's origin (Request::crossOrigin) goes unsigned.
// One Transport serves every patch server request of the process; the offset is a single
// atomic value and each request is signed on its own copy, so any thread may call RoundTrip.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http.h"

namespace patchauth {

class Transport final : public http::Transport {
 public:
  // clock gives the local time in Unix seconds; tests give one that runs wrong.
  Transport(std::shared_ptr<http::Transport> base, std::string key,
            std::function<int64_t()> clock = nullptr);

  base::Result<std::unique_ptr<http::Response>> RoundTrip(const http::Request& req) override;

  // Local clock plus the learnt offset, in Unix seconds.
  int64_t now() const;
  int64_t offset() const { return offset_.load(); }

  const std::shared_ptr<http::Transport> Base;
  const std::string Key;

 private:
  const std::function<int64_t()> clock_;
  std::atomic<int64_t> offset_{0};
};

// Sets "X-Zorva-Time" to unixTime and "X-Zorva-Sig" to the signature over it.
void Sign(http::Request& req, const std::string& key, int64_t unixTime);
// Lower-case hex HMAC-SHA256 of method LF path LF query LF time under key.
std::string signature(const std::string& key, const http::Request& req,
                      const std::string& timeText);

}  // namespace patchauth
