#include "patcher/signedmanifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "minisig/minisig_testutil.h"
#include "patcher/run_testutil.h"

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

// A manifest signed by the minisign tool with key A (minisign -S, and -S -l for the legacy form),
// so the Windows build checks the tool's own signatures on the engine's path too.
constexpr std::string_view kToolManifest =
    "{\"version\":5,\"game_exe\":\"ragnarok.exe\",\"client_version\":\"signed release\"}\n";
constexpr std::string_view kToolSig =
    "untrusted comment: signature from minisign secret key\n"
    "RURqJybwb4fPs6TcVO8Ixf9cniYcNZAV3eHGt45+vYPMptAItZkva0fojlBVRM+htrLHYCSdXQp6JewsEwuEtOlk+"
    "5JNpRVsUgQ=\n"
    "trusted comment: release 5\n"
    "a2YeCrZTJIdIyBrgxQ3vk0M0SH0PjJFSISUnLpxr3dIm9J+o2lsLtWH7B9/dKsnJo5hr9b4Bs8PN21I7tFZoDQ==\n";
constexpr std::string_view kToolSigLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRqJybwb4fPs1maX1haD221LkLtLLw2FoJbbG/oWCNiZrFdAuJ4vbxTvQ7CKleWdpyoQ8YsrmzP5PFakVkjQzoFuKuQp0"
    "wvoww=\n"
    "trusted comment: release 5\n"
    "YJd4T9Ag+Zf9lYghasbSUmIlvw3daeAIVwxgbComDsdemwwL0GcHEOTCdKbvObgGHiccCV20nUf4Jdcf5Hh9CA==\n";

std::string sign(std::string_view text, std::string_view key, std::string_view password) {
  auto k = minisig::ParseSecretKey(key, password);
  if (!k) throw std::runtime_error(k.error().Message());
  auto sig = minisig::Sign(text, *k, {.trusted_comment = "test"});
  if (!sig) throw std::runtime_error(sig.error().Message());
  return *sig;
}

// FetchManifest of a build with key A, against a server holding what each case puts there, in a
// folder whose state file each case sets: what is accepted, what is refused with a message
// naming the manifest, and what the state file holds afterwards.
TEST(SignedManifest, FetchManifestChecksTheSignatureAndTheVersion) {
  const std::string m(kToolManifest);
  std::string changed = m;
  changed[changed.find("signed")] = 'S';
  const std::string v6 = R"({"version":6,"game_exe":"ragnarok.exe"})";
  const std::string v4 = R"({"version":4})";
  const std::string keyA(td::kKeyA), keyC(td::kKeyC);
  constexpr char kNone[] = "<none>";  // no such file
  struct Case {
    std::string name;
    std::string manifest, sig;
    std::string stateBefore = kNone;
    std::string err;                 // a part of the message; empty: accepted
    std::string stateAfter = kNone;  // kNone: the state file is left as it was
    bool check = false;              // a check run, which keeps no version
  } cases[] = {
      {"the tool's default form", m, std::string(kToolSig), kNone, "",
       R"({"applied":0,"manifest_version":5})"},
      {"the tool's legacy form", m, std::string(kToolSigLegacy), kNone, "",
       R"({"applied":0,"manifest_version":5})"},
      {"the launcher's own signer, a newer version", v6, sign(v6, keyA, ""),
       R"({"applied":3,"base":"full.zip","manifest_version":5})", "",
       R"({"applied":3,"base":"full.zip","manifest_version":6})"},
      {"the same version again", m, std::string(kToolSig), R"({"applied":2,"manifest_version":5})",
       ""},
      {"an older launcher's state file", m, std::string(kToolSig), R"({"applied":2})", "",
       R"({"applied":2,"manifest_version":5})"},
      {"a check keeps no version", v6, sign(v6, keyA, ""), R"({"applied":2,"manifest_version":5})",
       "", kNone, true},
      {"another key", m, sign(m, keyC, td::kPasswordC), kNone,
       "manifest.json is not signed by the server's owner: signed with key 0FD3287134111E78"},
      {"one changed byte", changed, std::string(kToolSig), kNone,
       "manifest.json is not signed by the server's owner: signature does not match the file"},
      {"an older manifest's signature", v6, std::string(kToolSig),
       R"({"applied":1,"manifest_version":5})",
       "manifest.json is not signed by the server's owner: signature does not match the file"},
      {"no signature", m, kNone, kNone,
       "manifest.json is not signed by the server's owner: manifest.json.minisig: HTTP 404 Not "
       "Found"},
      {"a truncated signature", m, std::string(kToolSig.substr(0, kToolSig.size() / 2)), kNone,
       "manifest.json is not signed by the server's owner: malformed signature"},
      {"a lower version than the folder has", v4, sign(v4, keyA, ""),
       R"({"applied":7,"manifest_version":5})",
       "manifest.json is version 4, older than version 5 that this folder already has"},
      {"a lower version, also in a check", v4, sign(v4, keyA, ""),
       R"({"applied":7,"manifest_version":5})",
       "manifest.json is version 4, older than version 5 that this folder already has", kNone,
       true},
      {"signed, but not a manifest", "[1,2]", sign("[1,2]", keyA, ""), kNone, "bad manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string statePath = dir.path + "/" + kStateFile;
    if (c.stateBefore != kNone) testing::WriteAll(statePath, c.stateBefore);
    testutil::FileServer srv;
    srv.Put("manifest.json", c.manifest);
    if (c.sig != kNone) srv.Put(kSignatureDocument, c.sig);
    Config cfg = testing::TestConfig(dir.path, srv.URL());
    cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
    cfg.SignatureRecheck = 1ms;
    cfg.RecordManifestVersion = !c.check;
    Client client(cfg, http::NewCurlTransport(), nullptr);

    auto got = FetchManifest(client, base::Context());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(srv.Requests(), (std::vector<std::string>{"manifest.json", kSignatureDocument}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.err));
      EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("cannot reach")));
    }
    const std::string want = c.stateAfter != kNone ? c.stateAfter : c.stateBefore;
    if (want == kNone) {
      EXPECT_FALSE(std::filesystem::exists(statePath));
    } else {
      EXPECT_EQ(testing::ReadAll(statePath), want);
    }
  }
}

// Without keys the launcher asks for the manifest alone and keeps nothing of it.
TEST(SignedManifest, UnsignedBuildAsksForNoSignature) {
  testing::TempDir dir;
  testutil::FileServer srv;
  srv.Put("manifest.json", std::string(kToolManifest));
  srv.Put(kSignatureDocument, "not even a signature");
  Client client(testing::TestConfig(dir.path, srv.URL()), http::NewCurlTransport(), nullptr);
  auto got = FetchManifest(client, base::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Version, 5);
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{"manifest.json"});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// The server cannot be reached: that is what the player is told, not a signature fault.
TEST(SignedManifest, UnreachableServerIsNotASignatureFault) {
  testing::TempDir dir;
  Config cfg = testing::TestConfig(dir.path, "http://127.0.0.1:1/");
  cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
  cfg.SignatureRecheck = 1ms;
  Client client(cfg, http::NewCurlTransport(), nullptr);
  auto got = FetchManifest(client, base::Context());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("cannot reach the patch server: "));
}

}  // namespace
}  // namespace patcher
