// Hashing and randomness on BCrypt (Windows' own provider), so the executable carries no
// OpenSSL. The algorithm pseudo-handles need no open provider and are safe from any thread.
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>

#include "platform/crypto.h"

namespace platform {
namespace {

// MinGW-w64's bcrypt.h predates the pseudo-handles (Windows 10); the values are Windows' own.
const auto kSha256Alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<ULONG_PTR>(0x41));
const auto kRngAlg = reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<ULONG_PTR>(0x81));
const auto kHmacSha256Alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<ULONG_PTR>(0xb1));

bool ok(NTSTATUS st) { return st >= 0; }

// A hash object with its secret (empty for a plain digest), destroyed on every path out.
class Hash {
 public:
  Hash(BCRYPT_ALG_HANDLE alg, std::string_view secret) {
    auto* key = reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data()));
    ok_ = ok(BCryptCreateHash(alg, &h_, nullptr, 0, secret.empty() ? nullptr : key,
                              static_cast<ULONG>(secret.size()), 0));
    if (!ok_) h_ = nullptr;
  }
  ~Hash() {
    if (h_ != nullptr) BCryptDestroyHash(h_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void update(std::string_view data) {
    // BCryptHashData takes a ULONG length: feed larger inputs in slices.
    while (ok_ && !data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      ok_ = ok(BCryptHashData(h_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                              static_cast<ULONG>(n), 0));
      data.remove_prefix(n);
    }
  }
  std::string finish() {
    std::string out(kSha256Size, '\0');
    if (ok_) {
      ok_ = ok(BCryptFinishHash(h_, reinterpret_cast<PUCHAR>(out.data()),
                                static_cast<ULONG>(out.size()), 0));
    }
    bool good = ok_;
    ok_ = false;  // a finished hash object takes no more data
    return good ? out : "";
  }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
  bool ok_ = false;
};

}  // namespace

struct Sha256::State {
  Hash hash{kSha256Alg, {}};
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { s_->hash.update(data); }

base::Result<std::string> Sha256::Final() {
  std::string d = s_->hash.finish();
  if (d.empty()) return base::Fail("SHA-256 failed");
  return d;
}

std::string Sha256Sum(std::string_view data) {
  Hash h(kSha256Alg, {});
  h.update(data);
  return h.finish();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  Hash h(kHmacSha256Alg, key);
  h.update(data);
  return h.finish();
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !ok(BCryptGenRandom(kRngAlg, reinterpret_cast<PUCHAR>(out.data()),
                                   static_cast<ULONG>(n), 0))) {
    return base::Fail("the random source failed");
  }
  return out;
}

}  // namespace platform
