// Hashing and randomness on OpenSSL's libcrypto, which libcurl links already.
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace platform {

// The context and whether every step so far has worked. Update returns nothing, so a failure is
// kept in ok until Final can report it.
struct Sha256::State {
  struct Deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> md{EVP_MD_CTX_new()};
  bool ok = false;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // EVP_MD_CTX_new can return null, which the first test catches before the context is used.
  s_->ok = s_->md && EVP_DigestInit_ex(s_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  // After one failure further data is skipped, so ok cannot turn true again over a digest with a
  // gap in it.
  if (s_->ok) s_->ok = EVP_DigestUpdate(s_->md.get(), data.data(), data.size()) == 1;
}

base::Result<std::string> Sha256::Final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = s_->ok && EVP_DigestFinal_ex(s_->md.get(), digest, &len) == 1 && len == kSha256Size;
  // Final uses the object up: a second Final fails, and a later Update does nothing.
  s_->ok = false;
  if (!ok) return base::Fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Failure is an empty string, which cannot be mistaken for a digest, since those have 32 bytes.
std::string Sha256Sum(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "keep the previous key" to parts of OpenSSL; an empty key is a key.
  const char* k = key.empty() ? "" : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Only 1 means success; OpenSSL reports failure as 0 or -1, so a plain truth test would accept
  // -1.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("the random source failed");
  }
  return out;
}

}  // namespace platform
