/*
 * Tests key parsing, signature verification and signing against fixed keys and signatures made by
 * the minisign tool. Most verification cases start from a good signature file, change one thing in
 * the message, the file or the key list, and look for a piece of the trusted comment or of the
 * error. Key lists go through ParsePublicKeys before they reach Verify, so those tests depend on
 * the parser too. Signing is checked both byte for byte against fixed files and by a sign and
 * verify round trip.
 */
#include "minisig/minisig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "minisig/minisig_testutil.h"

namespace minisig {
namespace {

using namespace testdata;
using ::testing::HasSubstr;

// EXPECT is used because gtest's ASSERT macros cannot return from a function that has a result. A
// list that does not parse marks the test failed and gives no keys, so the caller goes on without
// reading a missing value.
std::vector<PublicKey> keys(std::string_view list) {
  auto k = ParsePublicKeys(list);
  EXPECT_TRUE(k) << k.error().Message();
  return k ? *k : std::vector<PublicKey>{};
}

// n counts from zero: 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the
// global signature. The index is not checked, so sig must have that line.
std::string withLine(std::string_view sig, int n, std::string_view line) {
  std::vector<std::string> ls = base::Split(sig, '\n');
  ls[n] = line;
  return base::Join(ls, "\n");
}

TEST(PublicKeyTest, ReadsTheLineTheFileAndLists) {
  for (std::string_view text :
       {kPubA, kPubFileA,
        std::string_view("  RWRqJybwb4fPs2Z5WCXPOHWyiQZeSFbvTmdNTTRVG4Jb8OjxfZpPt2aq\r\n")}) {
    auto k = ParsePublicKey(text);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(KeyIdText(k->id), kIdA);
  }
  // A comma with a space separates the keys and a tab ends the list. A size of exactly 2 shows
  // that neighbouring separators add no empty entry, and key A at index 1 shows that the order of
  // the text is kept.
  std::string list = std::string(kPubC) + ", " + std::string(kPubA) + "\t";
  auto ks = ParsePublicKeys(list);
  ASSERT_TRUE(ks) << ks.error().Message();
  ASSERT_EQ(ks->size(), 2u);
  EXPECT_EQ(KeyIdText((*ks)[1].id), kIdA);
  // Separators alone are an empty list, not an error.
  EXPECT_TRUE(ParsePublicKeys(" ,, ")->empty());
}

TEST(PublicKeyTest, RefusesWhatIsNotAPublicKey) {
  std::string pub(kPubA);
  const std::string cases[] = {
      "",
      pub.substr(0, pub.size() - 4),                               // cut short
      pub + "AAAA",                                                // too long
      "RW" + std::string(pub.size() - 2, '!'),                     // not base64
      std::string(base::Split(kKeyA, '\n')[1]),                    // a secret key line
      "QWRqJybwb4fPs2Z5WCXPOHWyiQZeSFbvTmdNTTRVG4Jb8OjxfZpPt2aq",  // "Ad": not Ed25519
      pub + "\n" + pub,                                            // two key lines
  };
  for (const auto& text : cases) {
    auto k = ParsePublicKey(text);
    // EXPECT with the guard below lets the remaining cases run after a failure, and error() is
    // read only when there is one.
    EXPECT_FALSE(k) << base::Quote(text);
    if (!k) {
      EXPECT_THAT(k.error().Message(), HasSubstr("public key")) << base::Quote(text);
    }
  }
  // One bad entry fails the whole list, even after a good key.
  EXPECT_FALSE(ParsePublicKeys(pub + ",RWnope"));
}

// keys holds list text as ParsePublicKeys takes it, and an empty one means that no key is
// accepted.
struct VerifyCase {
  std::string name;
  std::string message;
  std::string signature;
  std::string keys;
  std::string want;  // the trusted comment, or a piece of the error
  bool ok;
};

TEST(VerifyTest, Table) {
  std::string a(kPubA), c(kPubC), msg(kMessage), sig(kSigA);
  std::string changed = msg;
  // Flips the lowest bit of the fourth byte, so "hello" becomes "helmo" and the length stays the
  // same.
  changed[3] ^= 1;
  std::string crlf = base::ReplaceAll(sig, "\n", "\r\n");
  const VerifyCase cases[] = {
      {"prehashed", msg, sig, a, "timestamp:1797550978\tfile:m.txt\thashed", true},
      {"legacy", msg, std::string(kSigALegacy), a, "timestamp:1797550978\tfile:m.txt", true},
      {"right key second", msg, std::string(kSigC), a + " " + c, "file:m.txt", true},
      {"windows line ends", msg, crlf, a, "file:m.txt", true},
      {"no final line end", msg, sig.substr(0, sig.size() - 1), a, "file:m.txt", true},
      {"another key", msg, std::string(kSigC), a,
       "signed with key 0FD3287134111E78, which is not one of this launcher's keys", false},
      {"no keys", msg, sig, "", "which is not one of this launcher's keys", false},
      {"one changed byte", changed, sig, a, "signature does not match the file", false},
      {"one changed byte, legacy", changed, std::string(kSigALegacy), a,
       "signature does not match the file", false},
      {"signature of another message", msg, std::string(kSigAOther), a,
       "signature does not match the file", false},
      {"empty message", "", sig, a, "signature does not match the file", false},
      {"changed trusted comment", msg,
       withLine(sig, 2, "trusted comment: timestamp:1797550978\tfile:m.txt\thashed\tx"), a,
       "trusted comment does not match its signature", false},
      {"another signature's trusted comment", msg,
       withLine(sig, 3, base::Split(kSigAOther, '\n')[3]), a,
       "trusted comment does not match its signature", false},
      {"empty", msg, "", a, "malformed signature", false},
      {"truncated", msg, sig.substr(0, sig.size() / 2), a, "malformed signature", false},
      {"no global signature", msg, withLine(sig, 3, ""), a, "malformed signature", false},
      {"signature line cut", msg, withLine(sig, 1, base::Split(sig, '\n')[1].substr(0, 40)), a,
       "malformed signature: bad signature line", false},
      {"no untrusted comment", msg, withLine(sig, 0, "comment: x"), a,
       "malformed signature: no untrusted comment line", false},
      {"no trusted comment", msg, withLine(sig, 2, "timestamp:1797550978"), a,
       "malformed signature: no trusted comment line", false},
      {"html error page", msg, "<html><body>404 Not Found</body></html>\n", a,
       "malformed signature", false},
      {"oversized", msg, sig + std::string(kMaxSignatureSize, '\n'), a,
       "malformed signature: larger than 4096 bytes", false},
      {"extra line", msg, sig + "more\n", a, "malformed signature", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ks = keys(tc.keys);
    auto r = Verify(tc.message, tc.signature, ks);
    if (tc.ok) {
      // ASSERT leaves the whole test, so later cases do not run after this; the trace names the
      // case that stopped it.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_THAT(*r, HasSubstr(tc.want));
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_THAT(r.error().Message(), HasSubstr(tc.want));
    }
  }
}

// An algorithm byte changed from "ED" to "Ed" must not turn a prehashed signature into a
// legacy one that some other message could match: it fails like any other bad signature.
TEST(VerifyTest, AlgorithmBytesAreCovered) {
  std::string sig(kSigA);
  std::string line = base::Split(sig, '\n')[1];
  ASSERT_EQ(line.substr(0, 3), "RUR");  // "ED"
  // Three base64 characters carry 18 bits: the two algorithm bytes and the top two bits of the key
  // id. Both prefixes end in the same R, so the key id survives, the key is still found, and the
  // failure must come from the signature check.
  std::string relabeled = withLine(sig, 1, "RWR" + line.substr(3));
  auto r = Verify(kMessage, relabeled, keys(kPubA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signature does not match the file");
}

// The algorithm tag is two exact bytes, as the minisign tool reads it: "ED" (prehashed) and
// "Ed" (legacy) only. Any other spelling is refused before a key is even looked up, so a
// relabelled signature never reaches the wrong check.
TEST(VerifyTest, AlgorithmTagIsMatchedExactly) {
  // Decodes the signature line, overwrites its first two bytes and encodes it again, leaving the
  // key id and signature bytes alone.
  auto relabel = [](std::string_view sig, const char tag[2]) {
    std::string line = base::Split(sig, '\n')[1];
    // Base64 text is longer than the bytes it stands for, so its own length is room enough.
    std::vector<uint8_t> raw(line.size());
    size_t len = 0;
    // With no end pointer given, sodium also reports failure when characters are left over, so 0
    // means that the whole line was read.
    EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    raw.resize(len);
    raw[0] = static_cast<uint8_t>(tag[0]);
    raw[1] = static_cast<uint8_t>(tag[1]);
    std::string b64(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), raw.data(), len, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL: 3 bytes give 5, four characters and the NUL. It
    // must go, or it would end up inside the signature line.
    b64.resize(b64.size() - 1);
    return withLine(sig, 1, b64);
  };
  // The two accepted cases write back the tag that was already there, which shows that relabel
  // itself does no damage.
  struct Case {
    const char* tag;
    std::string_view sig;
    bool ok;
  } cases[] = {
      {"ED", kSigA, true},        {"Ed", kSigALegacy, true}, {"eD", kSigA, false},
      {"ed", kSigALegacy, false}, {"ed", kSigA, false},      {"eD", kSigALegacy, false},
      {"DE", kSigA, false},       {"EE", kSigA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto r = Verify(kMessage, relabel(c.sig, c.tag), keys(kPubA));
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // A tag outside the two known ones is a malformed file, whereas a swap between the known
      // ones gives "signature does not match the file".
      EXPECT_EQ(r.error().Message(), "malformed signature: not an Ed25519 minisign signature");
    }
  }
}

TEST(SecretKeyTest, SignsWhatTheToolSigns) {
  auto key = ParseSecretKey(kKeyA, "");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(KeyIdText(key->Id()), kIdA);
  // The public half held by the secret key must equal the one parsed from the public key text.
  EXPECT_EQ(key->Public().key, ParsePublicKey(kPubA)->key);
  // Ed25519 is deterministic: with the tool's trusted comment the whole file is the tool's.
  auto pre = Sign(kMessage, *key, {.trusted_comment = "timestamp:1797550978\tfile:m.txt\thashed"});
  ASSERT_TRUE(pre) << pre.error().Message();
  // Neither the form nor the untrusted comment was passed, so equality also pins Sign's defaults
  // for both.
  EXPECT_EQ(*pre, kSigA);
  auto legacy =
      Sign(kMessage, *key,
           {.trusted_comment = "timestamp:1797550978\tfile:m.txt", .form = Form::kLegacy});
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(*legacy, kSigALegacy);
}

TEST(SecretKeyTest, EncryptedKey) {
  auto key = ParseSecretKey(kKeyC, kPasswordC);
  ASSERT_TRUE(key) << key.error().Message();
  auto sig = Sign(kOtherMessage, *key, {.trusted_comment = "release 7"});
  ASSERT_TRUE(sig) << sig.error().Message();
  // There is no fixed file to compare with here, so the public key of the same pair checks the
  // result.
  auto r = Verify(kOtherMessage, *sig, keys(kPubC));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "release 7");

  // The first password differs from the right one only by a trailing space, so passwords must not
  // be trimmed. Password errors begin with "secret key:", while a file of the wrong kind is
  // "malformed secret key:".
  struct {
    std::string_view text, password, want;
  } bad[] = {
      {kKeyC, "correct horse ", "secret key: wrong password"},
      {kKeyC, "", "secret key: it is encrypted and no password was given"},
      {kPubFileA, "", "malformed secret key: not a minisign secret key file"},
      {"untrusted comment: x\n", "", "malformed secret key: not a minisign secret key file"},
  };
  for (const auto& b : bad) {
    auto k = ParseSecretKey(b.text, b.password);
    ASSERT_FALSE(k) << b.want;
    EXPECT_EQ(k.error().Message(), b.want);
  }
}

TEST(SecretKeyTest, CommentsStayOneLine) {
  auto key = ParseSecretKey(kKeyA, "");
  ASSERT_TRUE(key);
  // A line break in the trusted comment would let the signed text differ from what the file
  // shows.
  EXPECT_FALSE(Sign(kMessage, *key, {.trusted_comment = "a\nb"}));
  // The rule covers the untrusted comment as well, and a lone carriage return counts as a line
  // break.
  EXPECT_FALSE(Sign(kMessage, *key, {.trusted_comment = "", .untrusted_comment = "a\rb"}));
}

}  // namespace
}  // namespace minisig
