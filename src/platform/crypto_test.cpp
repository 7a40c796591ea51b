#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"

namespace platform {
namespace {

// Published vectors (FIPS 180-2 examples, RFC 4231), so both providers answer to the same
// reference rather than to each other.
TEST(Crypto, Sha256KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Hex(Sha256Sum(c.in)), c.want) << c.in.size();
    // Uneven pieces, including empty ones, cross the 64-byte block edges in every way.
    Sha256 h;
    size_t at = 0, step = 0;
    while (at < c.in.size()) {
      size_t n = std::min(c.in.size() - at, (step++ * 37) % 200);
      h.Update(std::string_view(c.in).substr(at, n));
      at += n;
    }
    auto d = h.Final();
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(base::Hex(*d), c.want) << c.in.size();
    EXPECT_FALSE(h.Final());  // spent: no digest of nothing passed off as this input's
  }
}

TEST(Crypto, HmacSha256KnownMacs) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Hex(HmacSha256(c.key, c.data)), c.want) << c.key;
}

TEST(Crypto, RandomBytesAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; i++) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace platform
