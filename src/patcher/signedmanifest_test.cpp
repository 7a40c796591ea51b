/*
 * Tests the signature, version and expiry checks on manifest.json at two levels. Tables call
 * FetchSignedManifest and CheckFreshness directly, with a scripted Server in place of the network
 * and clocks given as numbers; whole fetches then go through FetchManifest against a server on
 * this machine, and the state file or the floor file is looked at afterwards. Signatures are
 * mostly made on the spot with test key A, whose public half is the one the launcher side is
 * given, while key C plays the stranger. Table cases that do whole fetches each get their own
 * folder and server, so nothing recorded by one reaches the next.
 */
#include "patcher/signedmanifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "minisig/minisig_testutil.h"
#include "patchauth/patchauth.h"
#include "patcher/floor.h"
#include "patcher/run.h"
#include "patcher/run_testutil.h"
#include "testutil/server_testutil.h"

namespace patcher {
namespace {

namespace td = minisig::testdata;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A patch server whose two documents change between reads, as during a publish.
struct Server {
  std::vector<std::map<std::string, std::string>> reads;  // what the n-th read of each sees
  // Counted per path, so the second read of the signature sees entry 1 whatever was read of the
  // manifest.
  std::map<std::string, int> count;
  std::vector<std::string> log;
  // The callback holds a pointer to this object, which therefore has to outlive it and stay where
  // it is.
  FetchDocument fetch() {
    return [this](const std::string& path, size_t cap) -> base::Result<std::string> {
      // Logged before the lookup, so that failed reads count as fetches too.
      log.push_back(path);
      int n = count[path]++;
      // Past the last entry the last one repeats, so a single entry serves every read: with one
      // entry, n = 1 still gives index 0. An empty reads has no last entry, so each test gives at
      // least one.
      const auto& docs = reads[std::min<size_t>(n, reads.size() - 1)];
      auto it = docs.find(path);
      if (it == docs.end()) return base::Failf("{}: HTTP 404 Not Found", path);
      if (it->second.size() > cap) return base::Failf("{} is larger than the cap", path);
      return it->second;
    };
  }
};

// Signatures as mkpatch and the minisign tool make them over a file named manifest.json.
std::string signAsManifest(std::string_view text, minisig::Form form = minisig::Form::kPrehashed) {
  auto k = minisig::ParseSecretKey(td::kKeyA, "");
  if (!k) throw std::runtime_error(k.error().Message());
  auto sig = minisig::Sign(
      text, *k, {.trusted_comment = "timestamp:1797550978\tfile:manifest.json", .form = form});
  if (!sig) throw std::runtime_error(sig.error().Message());
  return *sig;
}

// The fetch count tells how far a case went: 2 is one attempt with manifest and signature, 4 is
// both attempts, and 1 is a failed manifest, which ends it at once. In the publish case the first
// read pairs m with a signature over other text and the second with its own, so four fetches end
// in success.
TEST(SignedManifest, Table) {
  const std::string m(td::kMessage), sig = signAsManifest(m), other = signAsManifest("other");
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
       {{{"manifest.json", m}, {kSignatureDocument, signAsManifest(m, minisig::Form::kLegacy)}}},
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
    // The cap of 1 MiB is for the manifest; the signature has its own, which the row with 8000
    // added spaces goes beyond. The pause of 1 ms keeps the repeated cases quick.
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
  // Cancelled before the call. The scripted fetch does not look at the context, so the manifest is
  // still read; the missing signature then leads to the check of ctx, which returns the
  // cancellation in place of a signature fault.
  cancel();
  Server s{{{{"manifest.json", std::string(td::kMessage)}}}, {}, {}};
  auto keys = *minisig::ParsePublicKeys(td::kPubA);
  // With a pause of an hour, a wait that ignored the cancellation would hang the test.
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
// The trusted comment names no file, so only the signature itself is judged.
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

// The comment "test" has no file field, which leaves the choice of key and the bytes to decide the
// outcome. The password belongs to the secret key, not to the text.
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
  // Only the case of one letter changes, so the text is still a manifest of version 5 and nothing
  // but the signature can refuse it.
  changed[changed.find("signed")] = 'S';
  const std::string v6 = R"({"version":6,"game_exe":"ragnarok.exe"})";
  const std::string v4 = R"({"version":4})";
  const std::string keyA(td::kKeyA), keyC(td::kKeyC);
  // Stands for an absent file in sig and in both state fields, so a row can tell a missing file
  // from an empty one.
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
    // A short pause, since each case with a bad signature waits once before its second attempt.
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
      // The server did answer, so the player must not be sent looking for a network fault.
      EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("cannot reach")));
    }
    // A row without stateAfter expects the file as it was before, and one with neither expects no
    // file. So the row with another key must leave the folder without a state file, while the
    // check run must leave version 5 in place.
    const std::string want = c.stateAfter != kNone ? c.stateAfter : c.stateBefore;
    if (want == kNone) {
      EXPECT_FALSE(std::filesystem::exists(statePath));
    } else {
      // Compared byte for byte, so fields other than the version, such as applied and base, must
      // come through the rewrite.
      EXPECT_EQ(testing::ReadAll(statePath), want);
    }
  }
}

// Without keys the launcher asks for the manifest alone and keeps nothing of it.
TEST(SignedManifest, UnsignedBuildAsksForNoSignature) {
  testing::TempDir dir;
  testutil::FileServer srv;
  srv.Put("manifest.json", std::string(kToolManifest));
  // Any attempt to verify this would fail, so accepting the manifest shows that it was not used.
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
  // Port 1 of this machine, where normally nothing listens, so the connection fails without
  // leaving the machine.
  Config cfg = testing::TestConfig(dir.path, "http://127.0.0.1:1/");
  cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
  cfg.SignatureRecheck = 1ms;
  Client client(cfg, http::NewCurlTransport(), nullptr);
  auto got = FetchManifest(client, base::Context());
  ASSERT_FALSE(got);
  // Fetching the manifest itself failed, and FetchSignedManifest passes that error on unchanged,
  // so it does not get the text about a missing signature.
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("cannot reach the patch server: "));
}

// ---- Freshness, the file a signature names, and the user's floor

constexpr int64_t kDay = 24 * 3600;
// Exact calendar years for the dates used here: no 29 February lies between December 2025 and
// December 2027, so one step from kNow lands on 18 December again.
constexpr int64_t kYear = 365 * kDay;
// 2026-12-18 10:00 UTC
constexpr int64_t kNow = 1797588000;

base::Time at(int64_t seconds) { return base::Time{seconds, 0, 0, true}; }

// The later clock decides, and the message says whose it was. With the player a year ahead, kNow +
// 365 days is past the expiry of kNow + 30 days, but the server's kNow is not, so both clocks are
// quoted. A server at kNow - 2 days + 1 second is still before an expiry of kNow - 1 day; it is
// shown as 10:00 because dateText drops the seconds.
TEST(Freshness, Table) {
  struct Case {
    std::string name;
    base::Time expires;
    bool required;
    Clocks now;
    std::string err;  // the whole message; empty: fresh
  } cases[] = {
      {"no expiry, not required", {}, false, {kNow, std::nullopt}, ""},
      {"no expiry, required",
       {},
       true,
       {kNow, std::nullopt},
       "manifest.json carries no expiry date (\"expires\"), which this launcher requires of a "
       "signed manifest; the server's owner must publish again"},
      {"fresh", at(kNow + kDay), true, {kNow, kNow}, ""},
      {"expired by the player's clock",
       at(kNow - kDay),
       false,
       {kNow, std::nullopt},
       "manifest.json expired on 2026-12-17 10:00 UTC and it is now 2026-12-18 10:00 UTC by this "
       "computer's clock: the patch server is still serving an old release, which the launcher "
       "no longer trusts; the server's owner must publish again"},
      {"the very second it expires",
       at(kNow),
       false,
       {kNow, std::nullopt},
       "manifest.json expired on 2026-12-18 10:00 UTC and it is now 2026-12-18 10:00 UTC by this "
       "computer's clock: the patch server is still serving an old release, which the launcher "
       "no longer trusts; the server's owner must publish again"},
      {"player's clock a year behind, the server's right",
       at(kNow - kDay),
       false,
       {kNow - kYear, kNow},
       "manifest.json expired on 2026-12-17 10:00 UTC and it is now 2026-12-18 10:00 UTC by the "
       "patch server's clock: the patch server is still serving an old release, which the "
       "launcher no longer trusts; the server's owner must publish again"},
      {"player's clock a year ahead, the server's right",
       at(kNow + 30 * kDay),
       false,
       {kNow + kYear, kNow},
       "manifest.json is valid until 2027-01-17 10:00 UTC, but this computer's clock says "
       "2027-12-18 10:00 UTC and the patch server's says 2026-12-18 10:00 UTC: if this "
       "computer's date and time are wrong, set them right and start the launcher again; if "
       "they are right, the patch server is serving an old release and the server's owner must "
       "publish again"},
      // From here the launcher cannot tell a host's clock that lies from its own that runs
      // ahead: it refuses, and says both.
      {"a host whose clock lies backwards",
       at(kNow - kDay),
       false,
       {kNow, kNow - kYear},
       "manifest.json is valid until 2026-12-17 10:00 UTC, but this computer's clock says "
       "2026-12-18 10:00 UTC and the patch server's says 2025-12-18 10:00 UTC: if this "
       "computer's date and time are wrong, set them right and start the launcher again; if "
       "they are right, the patch server is serving an old release and the server's owner must "
       "publish again"},
      {"a host whose clock lies backwards, not far enough",
       at(kNow - kDay),
       false,
       {kNow, kNow - 2 * kDay + 1},
       "manifest.json is valid until 2026-12-17 10:00 UTC, but this computer's clock says "
       "2026-12-18 10:00 UTC and the patch server's says 2026-12-16 10:00 UTC: if this "
       "computer's date and time are wrong, set them right and start the launcher again; if "
       "they are right, the patch server is serving an old release and the server's owner must "
       "publish again"},
      {"player's clock behind, the server's right, still fresh",
       at(kNow + kDay),
       true,
       {kNow - kYear, kNow},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckFreshness(c.expires, c.required, c.now);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // The whole text, since the dates and the clock it names are what the player has to act on.
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_TRUE(base::Is(st.error(), ErrManifestExpired));
    }
  }
}

// The trusted comment may name the file that was signed; only manifest.json is a manifest.
TEST(SignedManifest, TrustedCommentMustNameTheManifest) {
  // Key and text are right in every row, so the trusted comment alone decides.
  auto key = *minisig::ParseSecretKey(td::kKeyA, "");
  auto keys = *minisig::ParsePublicKeys(td::kPubA);
  const std::string m = R"({"version":3})";
  struct Case {
    // Names are compared exactly: Manifest.json with a capital fails, and so does "file:", which
    // gives an empty name. A comment with no such field passes.
    const char* comment;
    bool ok;
  } cases[] = {
      {"timestamp:1797588000\tfile:manifest.json\thashed", true},
      {"timestamp:1797588000\tfile:manifest.json", true},
      {"release 3", true},  // names no file
      {"timestamp:1797588000\tfile:notes.json\thashed", false},
      {"file:Manifest.json", false},
      {"file:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    std::string sig = *minisig::Sign(m, key, {.trusted_comment = c.comment});
    Server s{{{{"manifest.json", m}, {kSignatureDocument, sig}}}, {}, {}};
    auto r = FetchSignedManifest(base::Context(), s.fetch(), keys, 1 << 20, 1ms);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrManifestNotSigned));
      // Stops at the opening quote, as the quoted name differs from row to row.
      EXPECT_THAT(r.error().Message(),
                  ::testing::StartsWith("manifest.json is not signed by the server's owner: the "
                                        "signature is for \""));
    }
  }
}

// A patch server that checks request signatures against its own clock, which the test sets,
// and answers a request signed too far off with 401 and its time, as the real one does.
struct SigningServer {
  explicit SigningServer(std::string key) : key(std::move(key)) {
    srv.srv.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      long long t = 0;
      // A missing or unreadable time is refused like one that is off. The bounds themselves pass:
      // kNow - 60 and kNow + 60 are both accepted at clock kNow.
      if (!base::ParseInt64(req.get_header_value("X-Zorva-Time"), t) || t < clock - 60 ||
          t > clock + 60) {
        res.status = 401;
        // This header is how the launcher learns the server's time, and it is sent only with the
        // 401.
        res.set_header("X-Zorva-Time", std::to_string(clock));
        return;
      }
      // The first group of the pattern is the path without its leading slash, so files is keyed by
      // names such as manifest.json.
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv.Start();
  }
  std::string key;
  std::mutex mu;
  int64_t clock = kNow;
  std::map<std::string, std::string> files;
  // Declared last, so it is destroyed first, while the map and the mutex its handler uses still
  // exist.
  testutil::TestServer srv;
};

// Whole fetches with request signing: the server's clock, learnt from its 401, counts when it
// is later than the player's, and never when it is earlier.
TEST(Freshness, FetchManifestJudgesByTheLaterClock) {
  const std::string reqKey(64, 'a');
  auto key = *minisig::ParseSecretKey(td::kKeyA, "");
  struct Case {
    std::string name;
    // In the last row the server at kNow - 1 day and the player at kNow are both past an expiry of
    // kNow - 2 days, so the two do not disagree and the later, the player's, is named.
    int64_t player, server, expires;
    std::string err;  // a part of the message; empty: accepted
  } cases[] = {
      {"both clocks right, fresh", kNow, kNow, kNow + kDay, ""},
      {"player a year behind, still fresh", kNow - kYear, kNow, kNow + kDay, ""},
      {"player a year behind, expired", kNow - kYear, kNow, kNow - kDay,
       "by the patch server's clock"},
      {"player a year ahead", kNow + kYear, kNow, kNow + kDay,
       "but this computer's clock says 2027-12-18 10:00 UTC and the patch server's says "
       "2026-12-18"},
      {"host clock a year behind", kNow, kNow - kYear, kNow - kDay,
       "but this computer's clock says 2026-12-18 10:00 UTC and the patch server's says "
       "2025-12-18"},
      {"host clock behind, expired by both", kNow, kNow - kDay, kNow - 2 * kDay,
       "by this computer's clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SigningServer srv(reqKey);
    srv.clock = c.server;
    const std::string m =
        fmt::format(R"({{"version":2,"expires":"{}"}})", base::FormatRFC3339(at(c.expires)));
    srv.files["manifest.json"] = m;
    // The timestamp of 0 has no effect: only the file field of the comment is read.
    srv.files[kSignatureDocument] =
        *minisig::Sign(m, key, {.trusted_comment = "timestamp:0\tfile:manifest.json"});
    Config cfg = testing::TestConfig(dir.path, srv.srv.URL("/"));
    cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
    cfg.SignatureRecheck = 1ms;
    cfg.Key = reqKey;
    // Captures the case by reference; the case outlives client and signer, which end with this
    // pass of the loop.
    cfg.Now = [&] { return c.player; };
    // Signing uses the same clock as the expiry check, so a player's wrong clock shows up in both:
    // a year off is outside the server's 60 seconds and brings the 401.
    auto signer = std::make_shared<patchauth::Transport>(http::NewCurlTransport(), reqKey, cfg.Now);
    Client client(cfg, signer, nullptr);
    auto got = FetchManifest(client, base::Context());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Expires, at(c.expires));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrManifestExpired));
      EXPECT_THAT(got.error().Message(), HasSubstr(c.err));
      // A refused manifest leaves no version behind, as the expiry is judged before anything is
      // written.
      EXPECT_FALSE(std::filesystem::exists(dir.path + "/" + kStateFile));
    }
  }
}

// A manifest that expires while a run is under way does not stop that run: the expiry is judged
// when the manifest is fetched, and the run installs what it planned from it.
TEST(Freshness, ExpiringDuringARunDoesNotStopIt) {
  testing::TempDir dir;
  testutil::FileServer srv;
  // Seven bytes, the unpacked size that the manifest below states.
  testing::WriteZip(dir.path + "/full.zip", {testing::ZFile("game.exe", "MZ game")});
  const std::string zip = testing::ReadAll(dir.path + "/full.zip");
  srv.Put("files/full.zip", zip);
  const std::string m = fmt::format(
      R"({{"version":1,"game_exe":"game.exe","expires":"{}","base":{{"file":"full.zip",)"
      R"("sha256":"{}","size":{},"unpacked":7,"created":"2026-01-01T00:00:00Z"}}}})",
      base::FormatRFC3339(at(kNow + 60)), testing::Sha256Hex(zip), zip.size());
  srv.Put("manifest.json", m);
  srv.Put(kSignatureDocument, sign(m, td::kKeyA, ""));
  int64_t clock = kNow;
  std::filesystem::create_directories(dir.path + "/client");
  Config cfg = testing::TestConfig(dir.path + "/client", srv.URL());
  cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
  cfg.Now = [&] { return clock; };
  Client client(cfg, http::NewCurlTransport(), nullptr);
  auto got = FetchManifest(client, base::Context());
  ASSERT_TRUE(got) << got.error().Message();
  // The first progress report moves the clock a year on, far past the expiry at kNow + 60 seconds.
  // Run is given the manifest already fetched, whose expiry was judged before the run began.
  auto st = patcher::Run(
      client, base::Context(), false, [&](const Progress&) { clock = kNow + kYear; }, *got);
  ASSERT_TRUE(st) << st.error().Message();
  // Shows that progress was reported at all; otherwise the clock would not have moved and the test
  // would prove nothing.
  EXPECT_EQ(clock, kNow + kYear);
  EXPECT_EQ(testing::ReadAll(dir.path + "/client/game.exe"), "MZ game");
  // The next fetch is a new run, and that one is refused.
  auto again = FetchManifest(client, base::Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrManifestExpired));
}

// Two client folders of one user and one patch server share the floor: once the first has
// accepted version 5, the second refuses version 3, though its own state file knows nothing.
// A check compares with the floor but leaves it as it was.
TEST(UserFloor, SecondFolderRefusesAnOlderManifest) {
  testing::TempDir home;
  testutil::FileServer srv;
  auto publish = [&](int version) {
    const std::string m = fmt::format(R"({{"version":{}}})", version);
    srv.Put("manifest.json", m);
    srv.Put(kSignatureDocument, sign(m, td::kKeyA, ""));
  };
  // The folder ZorvaRO is not made here, so recording the version has to create it.
  const std::string floorFile = home.path + "/ZorvaRO/manifest-x.version";
  // Each call makes a new Client, so what one fetch knows of another comes only from the state
  // file and the floor file.
  auto fetchIn = [&](const std::string& folder, bool check = false) {
    std::filesystem::create_directories(home.path + "/" + folder);
    Config cfg = testing::TestConfig(home.path + "/" + folder, srv.URL());
    cfg.ManifestKeys = *minisig::ParsePublicKeys(td::kPubA);
    cfg.ManifestFloorFile = floorFile;
    cfg.RecordManifestVersion = !check;
    Client client(cfg, http::NewCurlTransport(), nullptr);
    return FetchManifest(client, base::Context());
  };
  publish(5);
  ASSERT_TRUE(fetchIn("first"));
  EXPECT_EQ(ReadFloor(floorFile), 5);

  publish(3);
  // Both kinds of run are refused: the floor is compared before the early return of a check.
  for (bool check : {false, true}) {
    auto r = fetchIn("second", check);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "manifest.json is version 3, older than version 5 that this computer's launcher "
              "already accepted from this patch server; the patch server is serving an old "
              "release");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path + "/second/" + kStateFile));
  EXPECT_EQ(ReadFloor(floorFile), 5);

  publish(6);
  // Version 6 is above the floor of 5 and is accepted, but a check does not raise it.
  ASSERT_TRUE(fetchIn("second", true));
  EXPECT_EQ(ReadFloor(floorFile), 5);
  ASSERT_TRUE(fetchIn("second"));
  EXPECT_EQ(ReadFloor(floorFile), 6);
  // The file is a number and nothing else; a damaged one is no floor, and is mended.
  testing::WriteAll(floorFile, "garbage");
  EXPECT_EQ(ReadFloor(floorFile), std::nullopt);
  // The first folder still has version 5 in its own state, so 6 passes there, and the unreadable
  // floor is no obstacle; accepting then writes the floor anew.
  ASSERT_TRUE(fetchIn("first"));
  EXPECT_EQ(testing::ReadAll(floorFile), "6\n");
}

// Per patch server: another URL, even on the same host, has a file of its own.
TEST(UserFloor, OneFilePerPatchServer) {
  // The same address must give the same name every time, or the floor would be lost between runs.
  // The host stands in the name, followed by a part that tells two paths on it apart.
  const std::string a = UserFloorFile("https://patch.example.org/one/");
  EXPECT_NE(a, UserFloorFile("https://patch.example.org/two/"));
  EXPECT_EQ(a, UserFloorFile("https://patch.example.org/one/"));
  EXPECT_THAT(a, HasSubstr("/ZorvaRO/manifest-patch.example.org-"));
}

}  // namespace
}  // namespace patcher
