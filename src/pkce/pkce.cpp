/*
 * Encodes bytes as unpadded base64url and builds the PKCE challenge by encoding a verifier's
 * SHA-256.
 */
#include "pkce/pkce.h"

#include "platform/crypto.h"

namespace pkce {

std::string EncodeBase64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, 4n/3 rounded up: 32 bytes give 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through unsigned char keeps a byte such as 0xFB from being sign-extended over its
  // neighbours' bits.
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// Empty when the hash provider fails, since Sha256Sum then returns an empty string.
std::string Challenge(std::string_view verifier) {
  return EncodeBase64URL(platform::Sha256Sum(verifier));
}

}  // namespace pkce
