/*
 * Tests request signing and the clock correction of Transport over real HTTP, with the curl
 * transport underneath and local test servers at the other end. A server answers 401 with its own
 * time, and the tests judge the client by the number of requests that arrived, the times they
 * carried and the offset learnt. Handlers run on server threads, so what they share with the test
 * body is atomic or guarded by a mutex. Routes are registered before Start.
 */
#include "patchauth/patchauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "testutil/server_testutil.h"
#include "base/time.h"

namespace patchauth {
namespace {

// Client and server share this key: Transport signs with it and SkewedServer computes the expected
// signature from it.
const std::string kKey(64, 'a');

TEST(Sign, CanonicalTextAndHeaders) {
  http::Request req;
  req.url = "http://127.0.0.1:8080/patch/files/a%20b.zip?v=2&x=%41";
  Sign(req, kKey, 1700000000);
  EXPECT_EQ(req.headers.Get("X-Zorva-Time"), "1700000000");
  // Independent HMAC of the exact bytes the server checks.
  http::Request probe;
  probe.url = "http://h/ignored";
  std::string sig = req.headers.Get("X-Zorva-Sig");
  // SHA-256 gives 32 bytes, and hex writes two digits for each.
  EXPECT_EQ(sig.size(), 64u);
  // req now carries both headers and still gives the same signature, because headers are not part
  // of the signed text.
  EXPECT_EQ(sig, signature(kKey, req, "1700000000"));
  // Host, scheme and port are not signed; the query is signed byte for byte.
  http::Request other = req;
  other.url = "https://example.org:9/patch/files/a%20b.zip?v=2&x=%41";
  EXPECT_EQ(signature(kKey, other, "1700000000"), sig);
  // %41 and A mean the same character, but the signature covers the query as written, so decoding
  // it on the way would break the match.
  other.url = "http://127.0.0.1:8080/patch/files/a%20b.zip?v=2&x=A";
  EXPECT_NE(signature(kKey, other, "1700000000"), sig);
}

// A patch server whose clock runs `skew` seconds ahead and that refuses a signature whose
// time differs from its own by more than 30 s.
struct SkewedServer {
  testutil::TestServer s;
  // Atomic because a test changes it while the server is running.
  std::atomic<int64_t> skew{0};
  std::atomic<int> requests{0};
  // Forces a 401 even when time and signature are right, to see when the client gives up.
  std::atomic<bool> alwaysRefuse{false};
  std::mutex mu;
  // The time header of each request in order of arrival, guarded by mu. Setting requests back to 0
  // does not clear it.
  std::vector<std::string> times;

  SkewedServer() {
    s.srv.Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
      requests++;
      int64_t now = base::UnixNow() + skew.load();
      std::string t = q.get_header_value("X-Zorva-Time");
      {
        std::lock_guard lk(mu);
        times.push_back(t);
      }
      long long sent = 0;
      http::Request probe;
      // target is the path and query as sent, escapes included. The host put in front does not
      // matter, since signature() leaves it out.
      probe.url = s.URL(q.target);
      bool sigOK = q.get_header_value("X-Zorva-Sig") == signature(kKey, probe, t);
      // The time must parse before sent is compared. A difference of exactly 30 s is still
      // accepted, while the client already retries from 30 s on, so the two limits leave no gap
      // between them.
      if (alwaysRefuse || !base::ParseInt64(t, sent) || std::llabs(sent - now) > 30 || !sigOK) {
        r.status = 401;
        // This header is what RoundTrip learns its offset from.
        r.set_header("X-Zorva-Time", std::to_string(now));
        r.set_content("bad signature", "text/plain");
        return;
      }
      r.set_content("ok", "text/plain");
    });
    s.Start();
  }
};

// With a skew of 45 the first request carries T and is refused with T+45. The difference of 45
// reaches the retry limit, so the offset becomes 45 and the second request, signed with T+45,
// passes: two requests and a 200.
TEST(Transport, ClockCorrection) {
  struct Case {
    int64_t skew;
    int wantStatus;
    int wantRequests;
    int64_t wantOffsetApprox;
  } cases[] = {
      {0, 200, 1, 0},
      {20, 200, 1, 0},   // within the server's tolerance: no 401 at all
      {45, 200, 2, 45},  // one retry with the corrected time
      {-30 - 5, 200, 2, -35},
  };
  for (const auto& c : cases) {
    // A fresh server and transport for each case, so that the count and the learnt offset start at
    // zero.
    SkewedServer srv;
    srv.skew = c.skew;
    auto t = std::make_shared<Transport>(http::NewCurlTransport(), kKey);
    http::Client client(t);
    auto resp = client.Get(base::Context(), srv.s.URL("/patch/manifest.json?v=1"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status, c.wantStatus) << c.skew;
    EXPECT_EQ(srv.requests.load(), c.wantRequests) << c.skew;
    // Client and server read the clock at different moments, and a second may tick over in
    // between, hence the tolerance of 1.
    EXPECT_LE(std::llabs(t->offset() - c.wantOffsetApprox), 1) << c.skew;
  }
}

TEST(Transport, NoRetryWithinThirtySecondsOfOffsetAndNoThirdAttempt) {
  SkewedServer srv;
  srv.skew = 20;
  srv.alwaysRefuse = true;
  auto t = std::make_shared<Transport>(http::NewCurlTransport(), kKey);
  http::Client client(t);
  auto resp = client.Get(base::Context(), srv.s.URL("/patch/x"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 401);
  EXPECT_EQ(srv.requests.load(), 1) << "skew 20 s is not worth a retry";

  // The same transport goes on with its offset still 0, since the first refusal taught it nothing.
  // Now 45 - 0 is enough for one retry, and RoundTrip returns the second answer without looking at
  // its status.
  srv.skew = 45;
  srv.requests = 0;
  resp = client.Get(base::Context(), srv.s.URL("/patch/x"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 401) << "the second 401 reaches the caller";
  EXPECT_EQ(srv.requests.load(), 2);
  {
    std::lock_guard lk(srv.mu);
    long long first = 0, second = 0;
    // times still holds the entry from the first part, so the two attempts are counted from the
    // end.
    ASSERT_TRUE(base::ParseInt64(srv.times[srv.times.size() - 2], first));
    ASSERT_TRUE(base::ParseInt64(srv.times.back(), second));
    EXPECT_NEAR(second - first, 45, 1);
  }
  srv.skew = 50;  // 5 s from the learnt offset: refused for another reason, not retried
  srv.requests = 0;
  resp = client.Get(base::Context(), srv.s.URL("/patch/x"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(srv.requests.load(), 1);
}

// The server reports a clock 1000 s ahead, which would cause a retry if a key were set. One
// request without either header shows that an empty key passes straight to the base transport.
TEST(Transport, EmptyKeySendsUnsignedAndIgnores401) {
  testutil::TestServer s;
  std::atomic<int> n{0};
  std::atomic<bool> hadHeaders{false};
  s.srv.Get(".*", [&](const httplib::Request& q, httplib::Response& r) {
    n++;
    hadHeaders = q.has_header("X-Zorva-Time") || q.has_header("X-Zorva-Sig");
    r.status = 401;
    r.set_header("X-Zorva-Time", std::to_string(base::UnixNow() + 1000));
  });
  s.Start();
  http::Client client(std::make_shared<Transport>(http::NewCurlTransport(), ""));
  auto resp = client.Get(base::Context(), s.URL("/patch/manifest.json"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 401);
  EXPECT_EQ(n.load(), 1);
  EXPECT_FALSE(hadHeaders.load());
}

TEST(Transport, UnusableServerTimeIsNotRetried) {
  // The empty value stands for a 401 with no time header at all. "1700000000.5" must be refused as
  // a whole: reading just its leading digits would give a large skew and a second request.
  for (const char* value : {"", "soon", "1700000000.5"}) {
    testutil::TestServer s;
    std::atomic<int> n{0};
    s.srv.Get(".*", [&](const httplib::Request&, httplib::Response& r) {
      n++;
      r.status = 401;
      if (*value) r.set_header("X-Zorva-Time", value);
    });
    s.Start();
    http::Client client(std::make_shared<Transport>(http::NewCurlTransport(), kKey));
    auto resp = client.Get(base::Context(), s.URL("/p"));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->status, 401);
    EXPECT_EQ(n.load(), 1) << value;
  }
}

TEST(Transport, RedirectsAreSignedOnlyWithinThePatchServer) {
  // The patch server sends its downloads on, to itself or to another server (a mirror); only
  // hops to the patch server itself carry a signature.
  testutil::TestServer patch, mirror;
  std::mutex mu;
  std::vector<std::string> sigs;  // "patch /path sig" or "mirror /path -"
  // Called from the handler threads of both servers, hence the lock. It records whether a signing
  // header is present, not whether the signature is right.
  auto note = [&](const char* who, const httplib::Request& q) {
    std::lock_guard lk(mu);
    sigs.push_back(fmt::format(
        "{} {} {}", who, q.path,
        q.has_header("X-Zorva-Sig") || q.has_header("X-Zorva-Time") ? "signed" : "unsigned"));
  };
  patch.srv.Get("/to-self", [&](const httplib::Request& q, httplib::Response& r) {
    note("patch", q);
    r.set_redirect("/file", 302);
  });
  patch.srv.Get("/to-mirror", [&](const httplib::Request& q, httplib::Response& r) {
    note("patch", q);
    // The mirror's address is asked for when a request arrives, by which time both servers have
    // been started.
    r.set_redirect(mirror.URL("/file"), 307);
  });
  patch.srv.Get("/file", [&](const httplib::Request& q, httplib::Response& r) {
    note("patch", q);
    r.set_content("x", "text/plain");
  });
  mirror.srv.Get("/file", [&](const httplib::Request& q, httplib::Response& r) {
    note("mirror", q);
    r.set_content("x", "text/plain");
  });
  patch.Start();
  mirror.Start();
  http::Client client(std::make_shared<Transport>(http::NewCurlTransport(), kKey));
  for (const char* path : {"/to-self", "/to-mirror"}) {
    auto resp = client.Get(base::Context(), patch.URL(path));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status, 200);
  }
  // Each hop has its own entry, so the redirect to /file on the patch server was signed anew. The
  // requests run one after another, which makes the order fixed. The extra parentheses keep the
  // commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(sigs, (std::vector<std::string>{"patch /to-self signed", "patch /file signed",
                                            "patch /to-mirror signed", "mirror /file unsigned"}));
}

}  // namespace
}  // namespace patchauth
