/*
 * Reads, checks and writes the minisign text formats, leaving the cryptography to libsodium. Each
 * format wraps fixed-size records in base64 lines, so the parsers split lines, decode to an exact
 * length and then pick fields by offset. Sign and Verify mirror each other: one signature covers
 * the message or its hash, and a second covers that signature plus the trusted comment, which ties
 * the comment to the message. The key id just selects which key to check with. ParseSecretKey
 * turns a key file into a SecretKey, whose destructor wipes the secret bytes.
 */
#include "minisig/minisig.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace minisig {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kIdSize = 8;
constexpr size_t kSigSize = crypto_sign_BYTES;  // 64
constexpr size_t kPkSize = crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSkSize = crypto_sign_SECRETKEYBYTES;
constexpr size_t kHashSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512 of a prehashed message
// Secret key file: "Ed", kdf, "B2", salt, opslimit, memlimit, then id + key + checksum, the
// last three under the scrypt stream when the key is encrypted.
constexpr size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumSize = crypto_generichash_BYTES;  // BLAKE2b-256
constexpr size_t kKeynumSize = kIdSize + kSkSize + kChecksumSize;
// Comes to 158 bytes: 54 in front, then 104 for the id (8), the key (64) and the checksum (32).
constexpr size_t kSecretFileSize = 2 + 2 + 2 + kSaltSize + 8 + 8 + kKeynumSize;

// libsodium picks its fastest code for this processor once; later calls are cheap no-ops.
void init() {
  // A static local is initialised once even when threads arrive together, so callers can run init
  // first without a lock.
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

// Decodes standard base64 that must hold exactly want bytes.
bool decodeExact(std::string_view b64, size_t want, std::vector<uint8_t>& out) {
  out.assign(want + 1, 0);
  size_t len = 0;
  // Given an end pointer, libsodium stops at the first character it cannot use and may still
  // succeed, so leftover text shows up in the comparison with the end of the input.
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  if (end != b64.data() + b64.size() || len != want) return false;
  out.resize(len);
  return true;
}

std::string encode(const uint8_t* data, size_t n) {
  // This length counts a NUL: the 42 bytes of a public key need 57 characters here and leave 56.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Lines without their line ends; a file written on Windows ends its lines in CR LF.
std::vector<std::string_view> lines(std::string_view text) {
  // Blank lines inside the text are kept, but a final line end adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

uint64_t loadLE64(const uint8_t* p) {
  uint64_t v = 0;
  // Runs from the last byte down, so p[0] ends up lowest: 6A 27 26 F0 6F 87 CF B3 gives
  // B3CF876FF026276A.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

// Lets the free functions below reach the private arrays, so the class needs no public way to its
// secret bytes.
struct SecretKeyAccess {
  static std::array<uint8_t, 8>& id(SecretKey& k) { return k.id_; }
  static std::array<uint8_t, 64>& sk(SecretKey& k) { return k.sk_; }
  static const std::array<uint8_t, 64>& sk(const SecretKey& k) { return k.sk_; }
};

std::string KeyIdText(const std::array<uint8_t, 8>& id) {
  return fmt::format("{:016X}", loadLE64(id.data()));
}

// Takes a lone key line or a whole file: blank and comment lines are skipped and exactly one line
// must remain. Its 42 bytes are "Ed", the id at 2 and the key at 10.
base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  init();
  std::string_view b64;
  for (std::string_view line : lines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || base::HasPrefix(line, kUntrustedPrefix)) continue;
    // A second key is refused, not ignored, so no key is dropped unnoticed.
    if (!b64.empty()) return base::Fail("malformed public key: more than one key line");
    b64 = line;
  }
  std::vector<uint8_t> raw;
  if (b64.empty() || !decodeExact(b64, 2 + kIdSize + kPkSize, raw))
    return base::Failf("malformed public key {}", base::Quote(b64));
  if (raw[0] != 'E' || raw[1] != 'd')
    return base::Failf("public key {}: not an Ed25519 minisign key", base::Quote(b64));
  PublicKey k;
  std::copy_n(raw.begin() + 2, kIdSize, k.id.begin());
  std::copy_n(raw.begin() + 2 + kIdSize, kPkSize, k.key.begin());
  return k;
}

base::Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    // One bad entry fails the whole list, so a caller does not carry on with fewer keys than were
    // listed. White space splits entries, so a comment line cannot stand in a list.
    if (end > i) keys.push_back(TRY(ParsePublicKey(list.substr(i, end - i))));
    i = end + 1;
  }
  return keys;
}

std::string PublicKeyLine(const PublicKey& key) {
  init();
  std::vector<uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.id.begin(), key.id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  return encode(raw.data(), raw.size());
}

base::Result<std::array<uint8_t, 8>> SignatureKeyId(std::string_view signature) {
  init();
  // Overlong text is cut here, where Verify refuses it; just the second line is needed.
  std::vector<std::string_view> ls = lines(signature.substr(0, kMaxSignatureSize));
  std::vector<uint8_t> sig;
  if (ls.size() < 2 || !decodeExact(ls[1], 2 + kIdSize + kSigSize, sig) || sig[0] != 'E')
    return base::Fail("malformed signature: bad signature line");
  std::array<uint8_t, 8> id;
  std::copy_n(sig.begin() + 2, kIdSize, id.begin());
  return id;
}

// Checks the shape of all four lines before any cryptography, then finds the key, then checks the
// two signatures. With no keys given, no id can match and the call fails.
base::Result<std::string> Verify(std::string_view message, std::string_view signature,
                                 std::span<const PublicKey> keys) {
  init();
  if (signature.size() > kMaxSignatureSize)
    return base::Failf("malformed signature: larger than {} bytes", kMaxSignatureSize);
  std::vector<std::string_view> ls = lines(signature);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  // Trailing blank lines are gone by now, so extra line ends pass, but more text makes a fifth
  // line and fails.
  if (ls.size() != 4) return base::Fail("malformed signature: not the four lines of a .minisig");
  if (!base::HasPrefix(ls[0], kUntrustedPrefix))
    return base::Fail("malformed signature: no untrusted comment line");
  std::vector<uint8_t> sig;
  if (!decodeExact(ls[1], 2 + kIdSize + kSigSize, sig))
    return base::Fail("malformed signature: bad signature line");
  if (!base::HasPrefix(ls[2], kTrustedPrefix))
    return base::Fail("malformed signature: no trusted comment line");
  // The signed bytes are exactly those after the prefix, so the comment must not be trimmed.
  std::string_view trusted = ls[2].substr(kTrustedPrefix.size());
  std::vector<uint8_t> global;
  if (!decodeExact(ls[3], kSigSize, global))
    return base::Fail("malformed signature: bad trusted comment signature line");

  // The second letter tells what was signed: D for the 64-byte hash, d for the message itself.
  bool prehashed;
  if (sig[0] == 'E' && sig[1] == 'D') {
    prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    prehashed = false;
  } else {
    return base::Fail("malformed signature: not an Ed25519 minisign signature");
  }
  std::array<uint8_t, 8> id;
  std::copy_n(sig.begin() + 2, kIdSize, id.begin());
  // If two keys share an id, the first is used and the other is not tried.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == id; });
  if (key == keys.end())
    return base::Failf("signed with key {}, which is not one of this launcher's keys",
                       KeyIdText(id));

  const uint8_t* s = sig.data() + 2 + kIdSize;
  int bad;
  if (prehashed) {
    uint8_t hash[kHashSize];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(s, hash, sizeof hash, key->key.data());
  } else {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size(), key->key.data());
  }
  if (bad) return base::Fail("signature does not match the file");

  // The second signature covers the 64 bytes of the first followed by the comment, so a comment
  // moved over from another signature file fails here. The comment is returned only once both
  // checks have passed.
  std::string signed_comment(reinterpret_cast<const char*>(s), kSigSize);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(global.data(),
                                  reinterpret_cast<const uint8_t*>(signed_comment.data()),
                                  signed_comment.size(), key->key.data()) != 0)
    return base::Fail("trusted comment does not match its signature");
  return std::string(trusted);
}

// A plain memset just before an object ends may be optimised away; sodium_memzero is not.
SecretKey::~SecretKey() { sodium_memzero(sk_.data(), sk_.size()); }
// Declaring the copy operations leaves the class without moves, so handing a key on may copy it;
// each copy wipes its own bytes.
SecretKey::SecretKey(const SecretKey& other) : id_(other.id_), sk_(other.sk_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  id_ = other.id_;
  sk_ = other.sk_;
  return *this;
}

PublicKey SecretKey::Public() const {
  PublicKey k;
  k.id = id_;
  // Copies out the public half stored behind the seed and derives nothing, so it relies on the two
  // halves belonging together, as ParseSecretKey checks.
  crypto_sign_ed25519_sk_to_pk(k.key.data(), sk_.data());
  return k;
}

// Decodes the record, checks its algorithm marks, decrypts it if needed, then tests the checksum
// and last the key pair. A SecretKey is filled in only after all of that has passed.
base::Result<SecretKey> ParseSecretKey(std::string_view text, std::string_view password) {
  init();
  std::string_view b64;
  for (std::string_view line : lines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || base::HasPrefix(line, kUntrustedPrefix)) continue;
    if (!b64.empty()) return base::Fail("malformed secret key: more than one key line");
    b64 = line;
  }
  std::vector<uint8_t> raw;
  if (b64.empty() || !decodeExact(b64, kSecretFileSize, raw))
    return base::Fail("malformed secret key: not a minisign secret key file");
  // The raw bytes hold the key; wipe them on every way out.
  struct Wipe {
    // wipe is declared after raw, so it is destroyed first, while the vector still owns its
    // memory. Decryption happens in place, so this covers the decrypted bytes too.
    std::vector<uint8_t>& v;
    ~Wipe() { sodium_memzero(v.data(), v.size()); }
  } wipe{raw};

  const uint8_t* p = raw.data();
  if (p[0] != 'E' || p[1] != 'd') return base::Fail("secret key: not an Ed25519 minisign key");
  bool encrypted;
  // "Sc" marks a key encrypted under scrypt, two zero bytes one stored in the clear; anything else
  // is refused.
  if (p[2] == 'S' && p[3] == 'c') {
    encrypted = true;
  } else if (p[2] == 0 && p[3] == 0) {
    encrypted = false;
  } else {
    return base::Fail("secret key: unknown key derivation");
  }
  if (p[4] != 'B' || p[5] != '2') return base::Fail("secret key: unknown checksum");
  // By offset: salt at 6, opslimit at 38, memlimit at 46 and keynum at 54.
  const uint8_t* salt = p + 6;
  uint64_t opslimit = loadLE64(salt + kSaltSize);
  uint64_t memlimit = loadLE64(salt + kSaltSize + 8);
  uint8_t* keynum = raw.data() + kSecretFileSize - kKeynumSize;

  if (encrypted) {
    if (password.empty())
      return base::Fail("secret key: it is encrypted and no password was given");
    std::array<uint8_t, kKeynumSize> stream;
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                           password.size(), salt, opslimit,
                                           static_cast<size_t>(memlimit)) != 0)
      return base::Fail("secret key: cannot derive the key from the password (out of memory?)");
    // A wrong password raises no error at this step; it gives a different stream and so noise,
    // which the checksum then catches.
    for (size_t i = 0; i < kKeynumSize; ++i) keynum[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }

  // The checksum covers the algorithm, the id and the key: a wrong password shows here. The
  // tool leaves it zero in a key it never encrypted (minisign -G -W).
  const uint8_t* stored = keynum + kIdSize + kSkSize;
  // A zero checksum is excused only in an unencrypted file; a decrypted one has to match.
  bool unsummed = !encrypted && sodium_is_zero(stored, kChecksumSize);
  if (!unsummed) {
    uint8_t sum[kChecksumSize];
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof sum);
    // The hash takes the two algorithm letters first, then id and key as they read after
    // decryption; another order would give another sum.
    crypto_generichash_update(&st, p, 2);
    crypto_generichash_update(&st, keynum, kIdSize + kSkSize);
    crypto_generichash_final(&st, sum, sizeof sum);
    bool match = sodium_memcmp(sum, stored, sizeof sum) == 0;
    sodium_memzero(&st, sizeof st);
    sodium_memzero(sum, sizeof sum);
    if (!match)
      return base::Fail(encrypted ? "secret key: wrong password" : "secret key: checksum mismatch");
  }
  // The key's second half is its public key; one that does not follow from the seed is damaged
  // and would sign what nobody can verify.
  std::array<uint8_t, kPkSize> pk;
  std::array<uint8_t, kSkSize> check;
  // Rebuilds the pair from the 32-byte seed alone; the comparison then spans all 64 bytes, so a
  // changed public half is noticed.
  crypto_sign_seed_keypair(pk.data(), check.data(), keynum + kIdSize);
  bool consistent = sodium_memcmp(check.data(), keynum + kIdSize, kSkSize) == 0;
  sodium_memzero(check.data(), check.size());
  if (!consistent) return base::Fail("secret key: damaged (its two halves do not match)");

  SecretKey key;
  std::copy_n(keynum, kIdSize, SecretKeyAccess::id(key).begin());
  std::copy_n(keynum + kIdSize, kSkSize, SecretKeyAccess::sk(key).begin());
  return key;
}

// Builds the four lines that Verify expects, signing the message first and the trusted comment
// second.
base::Result<std::string> Sign(std::string_view message, const SecretKey& key,
                               const SignOptions& options) {
  init();
  // A line break would add a fifth line, and lines() would strip a final CR from the trusted
  // comment, so its signature would no longer match.
  if (!oneLine(options.trusted_comment) || !oneLine(options.untrusted_comment))
    return base::Fail("sign: a comment must be one line");
  const auto& sk = SecretKeyAccess::sk(key);
  bool prehashed = options.form == Form::kPrehashed;

  std::array<uint8_t, 2 + kIdSize + kSigSize> sig;
  sig[0] = 'E';
  sig[1] = prehashed ? 'D' : 'd';
  // The id fills bytes 2 to 9, and the signature follows in bytes 10 to 73.
  std::copy(key.Id().begin(), key.Id().end(), sig.begin() + 2);
  uint8_t* s = sig.data() + 2 + kIdSize;
  if (prehashed) {
    uint8_t hash[kHashSize];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), nullptr, 0);
    crypto_sign_detached(s, nullptr, hash, sizeof hash, sk.data());
  } else {
    crypto_sign_detached(s, nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                         message.size(), sk.data());
  }
  // Has to come after the first signature, whose bytes are part of what is signed here.
  std::string signed_comment(reinterpret_cast<const char*>(s), kSigSize);
  signed_comment += options.trusted_comment;
  uint8_t global[kSigSize];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const uint8_t*>(signed_comment.data()),
                       signed_comment.size(), sk.data());

  std::string out;
  out += kUntrustedPrefix;
  out += options.untrusted_comment;
  out += '\n';
  // The 74 bytes become a line of 100 characters; the 64 bytes of the comment's signature become
  // 88.
  out += encode(sig.data(), sig.size());
  out += '\n';
  out += kTrustedPrefix;
  out += options.trusted_comment;
  out += '\n';
  out += encode(global, sizeof global);
  out += '\n';
  return out;
}

}  // namespace minisig
