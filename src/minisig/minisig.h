// Signatures in the minisign tool's format, so an owner can sign a release with the tool (or
// with mkpatch) on a machine the patch host never sees, and the launcher can tell whether the
// bytes it fetched are the ones the owner signed. Ed25519 and BLAKE2b come from libsodium; this
// package only reads and writes the formats.
//
// Every function is safe to call from any thread; the records are plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace minisig {

// One owner's public key: the key id that signatures name and the Ed25519 key.
struct PublicKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// The key id as the minisign tool prints it ("B3CF876FF026276A").
std::string KeyIdText(const std::array<uint8_t, 8>& id);

// Reads the base64 line of a minisign.pub ("RW..."), or the whole file with its comment line.
base::Result<PublicKey> ParsePublicKey(std::string_view text);
// Reads base64 key lines separated by commas or white space; an empty list is an empty result.
base::Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view list);
// The base64 key line of a minisign.pub ("RW..."), as ParsePublicKey reads it.
std::string PublicKeyLine(const PublicKey& key);
// The key id a .minisig text names, read without checking the signature.
base::Result<std::array<uint8_t, 8>> SignatureKeyId(std::string_view signature);

// A signature file is four short lines; anything longer is not one, and a server cannot make a
// reader hold more than this.
inline constexpr size_t kMaxSignatureSize = 4096;

// Checks a .minisig text against message (its exact bytes) with whichever key of keys the
// signature names, in both forms the tool writes (the BLAKE2b-512 prehashed one and the legacy
// one), and the signature over the trusted comment. Returns the trusted comment.
base::Result<std::string> Verify(std::string_view message, std::string_view signature,
                                 std::span<const PublicKey> keys);

// A decrypted secret key; its bytes are wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);

  const std::array<uint8_t, 8>& Id() const { return id_; }
  // The public half, for checking a signature just made or writing a .pub.
  PublicKey Public() const;

 private:
  friend struct SecretKeyAccess;  // the .cpp file's parser and signer
  std::array<uint8_t, 8> id_{};
  std::array<uint8_t, 64> sk_{};  // Ed25519 seed followed by the public key
};

// Reads a minisign secret key file (the whole text, comment line included). An encrypted key
// needs its password; an unencrypted one (minisign -G -W) ignores it.
base::Result<SecretKey> ParseSecretKey(std::string_view text, std::string_view password);

enum class Form {
  kPrehashed,  // "ED": the signature covers the BLAKE2b-512 of the message (the tool's default)
  kLegacy,     // "Ed": the signature covers the message itself (minisign -S -l)
};

struct SignOptions {
  std::string trusted_comment;  // one line; signed, shown by minisign -V
  std::string untrusted_comment = "signature from minisign secret key";
  Form form = Form::kPrehashed;
};

// A .minisig text for message, which the tool and Verify accept.
base::Result<std::string> Sign(std::string_view message, const SecretKey& key,
                               const SignOptions& options);

}  // namespace minisig
