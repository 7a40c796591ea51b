/*
 * Checks the challenge against a published example and the encoder against each possible remainder
 * of the input length modulo three.
 */
#include "pkce/pkce.h"

#include <gtest/gtest.h>

namespace pkce {
namespace {

TEST(Pkce, ChallengeMatchesTheRFC7636Example) {
  // Appendix B of RFC 7636.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64URLIsUnpaddedAndURLSafe) {
  // The bytes FB FF BF split into the values 62, 63, 62, 63, the two URL-safe characters.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64URL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pkce
