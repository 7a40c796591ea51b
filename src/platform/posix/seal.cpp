// Sealing for the current user. Linux has no per-user data protection service, so the secret is
// encrypted with AES-256-GCM under a random key that only this user can read: a 32-byte file,
// owner-only, in the user's configuration folder beside the sealed files. A sealed blob is
// "ZS1" + 12-byte nonce + ciphertext + 16-byte tag; the tag check fails for any other key, so a
// file copied from another account (or damaged) does not open.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/file.h"
#include "base/relpath.h"
#include "platform/posix/errors.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr std::string_view kMagic = "ZS1";
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr char kKeyFile[] = "seal.key";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

std::string keyFolder() {
  auto roaming = RoamingDir();
  return (roaming ? *roaming : TempDir()) + "/ZorvaRO";
}

base::Result<std::string> readKey(const std::string& path) {
  std::string key = TRY(platform::ReadFile(path));
  if (key.size() != kKeySize) return base::Failf("seal key {}: wrong size", path);
  return key;
}

// The user's key, made on first use. Two launchers may race to make it: the new key is written
// to a private temporary file and linked into place, so exactly one key wins and the loser
// reads the winner's.
base::Result<std::string> userKey(bool create) {
  std::string dir = keyFolder();
  std::string path = base::JoinOwn(dir, kKeyFile);
  auto key = readKey(path);
  if (key || !create || !base::Is(key.error(), platform::ErrNotExist)) return key;

  TRY(MakeDirs(dir, Perm::kOwnerOnly));
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) !=
      1) {
    return base::Fail("random source failed");
  }
  std::string tmp = path + ".XXXXXX";
  {
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return base::Fail(ErrnoError("create", tmp, errno));
    ssize_t n;
    do {
      n = ::write(fd, fresh.data(), fresh.size());
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (n != static_cast<ssize_t>(fresh.size()) || err != 0) {
      ::unlink(tmp.c_str());
      return base::Fail(ErrnoError("write", tmp, err != 0 ? err : EIO));
    }
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return base::Fail(ErrnoError("link", path, err));
  return readKey(path);
}

}  // namespace

base::Result<std::string> Seal(std::string_view plain) {
  std::string key = TRY(userKey(true));
  std::string out(kMagic);
  out.resize(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  auto* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Fail("random source failed");

  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return base::Fail("sealing failed");
  }
  return out;
}

base::Result<std::string> Unseal(std::string_view sealed) {
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize ||
      sealed.substr(0, kMagic.size()) != kMagic) {
    return base::Fail("not a sealed secret");
  }
  std::string key = TRY(userKey(false));
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  const auto* body = nonce + kNonceSize;
  size_t len = sealed.size() - kMagic.size() - kNonceSize - kTagSize;
  std::string plain(len, '\0');
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The magic is authenticated too, so the format tag cannot be swapped under a sealed body.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, body,
                        static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1) {
    return base::Fail("cannot unseal: sealed by another user or damaged");
  }
  return plain;
}

}  // namespace platform
