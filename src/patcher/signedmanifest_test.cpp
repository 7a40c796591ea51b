#include "patcher/signedmanifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "minisig/minisig_testutil.h"

namespace patcher {
namespace {

namespace td = minisig::testdata;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A patch server whose two documents change between reads, as during a publish.
struct Server {
  std::vector<std::map<std::string, std::string>> reads;  // what the n-th read of each sees
  std::map<std::string, int> count;
  std::vector<std::string> log;
  FetchDocument fetch() {
    return [this](const std::string& path, size_t cap) -> base::Result<std::string> {
      log.push_back(path);
      int n = count[path]++;
      const auto& docs = reads[std::min<size_t>(n, reads.size() - 1)];
      auto it = docs.find(path);
      if (it == docs.end()) return base::Failf("{}: HTTP 404 Not Found", path);
      if (it->second.size() > cap) return base::Failf("{} is larger than the cap", path);
      return it->second;
    };
  }
};

TEST(SignedManifest, Table) {
  const std::string m(td::kMessage), sig(td::kSigA), other(td::kSigAOther);
  std::string changed = m;
  changed[0] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::map<std::string, std::string>> reads;
    std::string err;  // empty: the manifest is accepted
    size_t fetches;
  } cases[] = {
      {"good", {{{"manifest.json", m}, {kSignatureDocument, sig}}}, "", 2},
      {"legacy form",
       {{{"manifest.json", m}, {kSignatureDocument, std::string(td::kSigALegacy)}}},
       "",
       2},
      {"publish between the two reads: the second read matches",
       {{{"manifest.json", m}, {kSignatureDocument, other}},
        {{"manifest.json", m}, {kSignatureDocument, sig}}},
       "",
       4},
      {"missing signature",
       {{{"manifest.json", m}}},
       "manifest.json is not signed by the server's owner: manifest.json.minisig: HTTP 404 Not "
       "Found",
       4},
      {"another key",
       {{{"manifest.json", m}, {kSignatureDocument, std::string(td::kSigC)}}},
       "manifest.json is not signed by the server's owner: signed with key 0FD3287134111E78",
       4},
      {"one changed byte",
       {{{"manifest.json", changed}, {kSignatureDocument, sig}}},
       "manifest.json is not signed by the server's owner: signature does not match the file",
       4},
      {"an older manifest's signature",
       {{{"manifest.json", m}, {kSignatureDocument, other}}},
       "signature does not match the file",
       4},
      {"truncated signature",
       {{{"manifest.json", m}, {kSignatureDocument, sig.substr(0, 80)}}},
       "malformed signature",
       4},
      {"oversized signature",
       {{{"manifest.json", m}, {kSignatureDocument, sig + std::string(8000, ' ')}}},
       "larger than the cap",
       4},
      {"no manifest", {{{kSignatureDocument, sig}}}, "manifest.json: HTTP 404 Not Found", 1},
  };
  auto keys = *minisig::ParsePublicKeys(td::kPubA);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s{c.reads, {}, {}};
    auto r = FetchSignedManifest(base::Context::Background(), s.fetch(), keys, 1 << 20, 1ms);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, m);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
    }
    EXPECT_EQ(s.log.size(), c.fetches);
  }
}

TEST(SignedManifest, CanceledDuringThePauseStopsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Server s{{{{"manifest.json", std::string(td::kMessage)}}}, {}, {}};
  auto keys = *minisig::ParsePublicKeys(td::kPubA);
  auto r = FetchSignedManifest(ctx, s.fetch(), keys, 1 << 20, std::chrono::hours(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
}

TEST(SignedManifest, VersionNeverGoesBack) {
  EXPECT_TRUE(CheckManifestVersion(7, 7));
  EXPECT_TRUE(CheckManifestVersion(8, 7));
  EXPECT_TRUE(CheckManifestVersion(1, 0));
  auto old = CheckManifestVersion(6, 7);
  ASSERT_FALSE(old);
  EXPECT_THAT(old.error().Message(), HasSubstr("manifest.json is version 6, older than version 7"));
}

}  // namespace
}  // namespace patcher
