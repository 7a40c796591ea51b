/*
 * Runs Seal and Unseal against the real Windows data protection: a secret must come back byte for
 * byte, and data that was changed, cut short or never sealed must be refused.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

TEST(SealWindows, RoundTripAndDamage) {
  using namespace std::string_literals;
  // The long secret holds a NUL, so lengths and not terminators must carry the data.
  for (std::string secret : {"token-123"s, std::string(5000, 'x') + "\n\0end"s, ""s}) {
    auto sealed = Seal(secret);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // Searching for an empty string matches at 0, which would fail the check.
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    auto opened = Unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, secret);
  }
  auto sealed = Seal("secret");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  damaged[damaged.size() - 5] ^= 1;
  auto refused = Unseal(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "windows data protection failed");
  EXPECT_FALSE(Unseal(sealed->substr(0, sealed->size() / 2)));
  EXPECT_FALSE(Unseal("plain text that was never sealed"));
  EXPECT_FALSE(Unseal(""));
}

}  // namespace
}  // namespace platform
