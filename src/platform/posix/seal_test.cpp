#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testutil/files_testutil.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Points the user's configuration folder at a fresh temporary folder, so no test touches the
// real key.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override { use("a"); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  void use(const std::string& user) {
    ::setenv("XDG_CONFIG_HOME", (root / user / "config").c_str(), 1);
  }
  static unsigned mode(const fs::path& p) { return testutil::Permissions(p); }
  testutil::TempDir tmp_{"seal-test"};
  fs::path root = tmp_.path;
};

TEST_F(SealTest, RoundTripWithAnOwnerOnlyKey) {
  using namespace std::string_literals;
  for (std::string secret : {""s, "token-123"s, std::string(5000, 'x') + "\n\0end"s}) {
    auto sealed = Seal(secret);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    auto opened = Unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, secret);
  }
  // Two seals of the same secret differ (fresh nonce each time).
  EXPECT_NE(*Seal("same"), *Seal("same"));
  fs::path dir = root / "a" / "config" / "ZorvaRO";
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(root / "a" / "config"), 0700u);
  EXPECT_EQ(mode(dir / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "seal.key"), 32u);
}

TEST_F(SealTest, AnotherKeyOrDamageDoesNotOpen) {
  auto sealed = Seal("secret");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(Unseal(damaged));
  EXPECT_FALSE(Unseal(sealed->substr(0, 10)));
  EXPECT_FALSE(Unseal("plain text that was never sealed"));

  use("b");
  EXPECT_FALSE(Unseal(*sealed));  // no key at all for user b yet
  ASSERT_TRUE(Seal("b's own"));   // now b has a key, a different one
  EXPECT_FALSE(Unseal(*sealed));
  use("a");
  EXPECT_EQ(*Unseal(*sealed), "secret");
}

TEST_F(SealTest, ConcurrentFirstUseMakesOneKey) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> ths;
  for (size_t i = 0; i < sealed.size(); i++) {
    ths.emplace_back([&, i] {
      auto r = Seal("s" + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  }
  for (auto& t : ths) t.join();
  for (size_t i = 0; i < sealed.size(); i++) {
    auto opened = Unseal(sealed[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, "s" + std::to_string(i));
  }
  // Only the key is left in the folder: no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "a" / "config" / "ZorvaRO"),
                          fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace platform
