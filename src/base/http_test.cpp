/*
 * Runs the HTTP client over the curl transport against a local test server, covering body
 * streaming, redirects, timeouts, a refused connection and a truncated body. Each test registers
 * its handlers on the server, calls Start, and only then builds URLs and sends requests. Failures
 * are checked at the stage where they surface: either Get itself returns an error, or Get succeeds
 * and reading the body fails.
 */
#include "base/http.h"

#include <gtest/gtest.h>
#include "base/test_server.h"

#include <thread>

namespace base::http {
namespace {

TEST(Http, BodyInPiecesAndStatusText) {
  testing::TestServer s;
  // 3 << 20 is 3145728 bytes, so the 1000-byte buffer below needs at least 3146 reads. The
  // repeating alphabet shows lost pieces: 1000 % 26 is 12, so dropping one full buffer shifts
  // every later letter.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  s.srv.Get("/big", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(big, "application/octet-stream");
  });
  s.srv.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  s.Start();
  Client c(NewCurlTransport());
  auto resp = c.Get(Context(), s.URL("/big"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->contentLength, static_cast<int64_t>(big.size()));
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);

  auto r404 = c.Get(Context(), s.URL("/missing"));
  ASSERT_TRUE(r404);
  EXPECT_EQ((*r404)->statusText, "404 Not Found");
}

TEST(Http, RedirectHopsGoThroughTheTransport) {
  testing::TestServer s;
  s.srv.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/b?x=1"); });
  s.srv.Get("/b", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content("b" + q.get_param_value("x"), "text/plain");
  });
  s.srv.Get("/loop",
            [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
  struct Counting : Transport {
    std::shared_ptr<Transport> base = NewCurlTransport();
    int hops = 0;
    Result<std::unique_ptr<Response>> RoundTrip(const Request& r) override {
      hops++;
      return base->RoundTrip(r);
    }
  };
  s.Start();
  auto t = std::make_shared<Counting>();
  Client c(t);
  auto resp = c.Get(Context(), s.URL("/a"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadAll(), "b1");
  // One hop for /a and one for the redirect target /b. The check stands before the /loop request,
  // which adds to the same counter.
  EXPECT_EQ(t->hops, 2);
  auto loop = c.Get(Context(), s.URL("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

TEST(Http, CancellationAndHeaderTimeoutAndRefused) {
  testing::TestServer s;
  s.srv.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    r.set_content("late", "text/plain");
  });
  s.Start();
  {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
    auto resp = Client(NewCurlTransport()).Get(ctx, s.URL("/slow"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadline)) << resp.error().Message();
  }
  {
    CurlOptions o;
    // The same 100 ms limit as above, but set on the transport while the context has no deadline,
    // so the error is recognised by its text instead of ErrDeadline.
    o.responseHeaderTimeout = std::chrono::milliseconds(100);
    auto resp = Client(NewCurlTransport(o)).Get(Context(), s.URL("/slow"));
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos);
  }
  auto refused = Client(NewCurlTransport()).Get(Context(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << refused.error().Message();
}

TEST(Http, ShortBodyIsAnError) {
  // A raw server that announces 5000 bytes and sends 4000.

  testing::TestServer s;
  s.srv.Get("/short", [](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(5000, "application/octet-stream",
                           [](size_t off, size_t, httplib::DataSink& sink) {
                             // The first call, at offset 0, sends 4000 bytes; the next, at offset
                             // 4000, returns false with 1000 of the announced 5000 still owed.
                             if (off >= 4000) return false;  // drop the connection
                             std::string chunk(4000, 'z');
                             sink.write(chunk.data(), chunk.size());
                             return true;
                           });
  });
  s.Start();
  auto resp = Client(NewCurlTransport()).Get(Context(), s.URL("/short"));
  // The headers arrive intact, so Get succeeds and the shortfall shows only while reading the
  // body.
  ASSERT_TRUE(resp);
  auto body = (*resp)->ReadAll();
  EXPECT_FALSE(body);
}

}  // namespace
}  // namespace base::http
