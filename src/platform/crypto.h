// Hashing, message authentication and randomness from the operating system's provider
// (OpenSSL's libcrypto on Linux, BCrypt on Windows). Digests and MACs are raw bytes; callers
// hex- or base64-encode them. A Sha256 belongs to one thread at a time; the free functions are
// safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

constexpr size_t kSha256Size = 32;

// SHA-256 fed in pieces, for files too large to hold. A provider failure at any step is kept
// and reported by Final, so a digest is never computed from a partly hashed input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest of everything given so far. The hasher is spent afterwards.
  base::Result<std::string> Final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One-shot digest and HMAC, 32 raw bytes each; empty only if the provider itself fails, which
// no comparison against a real digest or MAC can pass.
std::string Sha256Sum(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// n bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace platform
