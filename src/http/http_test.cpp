#include "http/http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include "base/strings.h"
#include "testutil/server_testutil.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace http {
namespace {

// The few socket calls of the raw server below, the same on both systems (Winsock is started
// by cpp-httplib, which the test server brings in).
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void closeSocket(Socket s) {
  ::shutdown(s, SD_BOTH);
  ::closesocket(s);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;
void closeSocket(Socket s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}
#endif

TEST(Http, BodyInPiecesAndStatusText) {
  testutil::TestServer s;
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  s.srv.Get("/big", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(big, "application/octet-stream");
  });
  s.srv.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  s.Start();
  Client c(NewCurlTransport());
  auto resp = c.Get(base::Context(), s.URL("/big"));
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

  auto r404 = c.Get(base::Context(), s.URL("/missing"));
  ASSERT_TRUE(r404);
  EXPECT_EQ((*r404)->statusText, "404 Not Found");
}

TEST(Http, RedirectHopsGoThroughTheTransport) {
  testutil::TestServer s;
  s.srv.Get("/a", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/b?x=1"); });
  s.srv.Get("/b", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content("b" + q.get_param_value("x"), "text/plain");
  });
  s.srv.Get("/loop",
            [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
  struct Counting : Transport {
    std::shared_ptr<Transport> base = NewCurlTransport();
    int hops = 0;
    base::Result<std::unique_ptr<Response>> RoundTrip(const Request& r) override {
      hops++;
      return base->RoundTrip(r);
    }
  };
  s.Start();
  auto t = std::make_shared<Counting>();
  Client c(t);
  auto resp = c.Get(base::Context(), s.URL("/a"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadAll(), "b1");
  EXPECT_EQ(t->hops, 2);
  auto loop = c.Get(base::Context(), s.URL("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("more than 10 times"), std::string::npos);
}

TEST(Http, CancellationAndHeaderTimeoutAndRefused) {
  testutil::TestServer s;
  s.srv.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    r.set_content("late", "text/plain");
  });
  s.Start();
  CurlOptions named;
  named.serverName = "the patch server";
  {
    // The scope's deadline keeps its identity and says how long the wait was.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
    auto resp = Client(NewCurlTransport(named)).Get(ctx, s.URL("/slow"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadline)) << resp.error().Message();
    EXPECT_TRUE(resp.error().Message().starts_with("the patch server did not answer within 0."))
        << resp.error().Message();
  }
  {
    // A cancellation is the caller's own doing and keeps its words.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    auto resp = Client(NewCurlTransport(named)).Get(ctx, s.URL("/slow"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  }
  {
    CurlOptions o = named;
    o.responseHeaderTimeout = std::chrono::milliseconds(100);
    auto resp = Client(NewCurlTransport(o)).Get(base::Context(), s.URL("/slow"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "the patch server did not answer within 0.1 s");
  }
  auto refused = Client(NewCurlTransport(named)).Get(base::Context(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the patch server refused the connection (127.0.0.1:1)");
}

TEST(Http, SpansOfTimeInWords) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds d;
    const char* want;
  } cases[] = {{milliseconds(30000), "30 s"},   {milliseconds(29996), "30 s"},
               {milliseconds(1500), "1.5 s"},   {milliseconds(119000), "119 s"},
               {milliseconds(120000), "2 min"}, {milliseconds(150000), "3 min"}};
  for (const auto& c : cases) EXPECT_EQ(Seconds(c.d), c.want) << c.d.count();
}

TEST(Http, UserAgentOnEveryRequest) {
  testutil::TestServer s;
  std::string seen;
  s.srv.Get("/ua", [&](const httplib::Request& q, httplib::Response& r) {
    seen = q.get_header_value("User-Agent");
    r.set_content("ok", "text/plain");
  });
  s.Start();
  CurlOptions o;
  o.userAgent = "ZorvaRO-Launcher/1.0.0 (windows-x64)";
  auto resp = Client(NewCurlTransport(o)).Get(base::Context(), s.URL("/ua"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(seen, o.userAgent);
}

TEST(Http, ShortBodyIsAnError) {
  // A raw server that announces 5000 bytes and sends 4000.

  testutil::TestServer s;
  s.srv.Get("/short", [](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(5000, "application/octet-stream",
                           [](size_t off, size_t, httplib::DataSink& sink) {
                             if (off >= 4000) return false;  // drop the connection
                             std::string chunk(4000, 'z');
                             sink.write(chunk.data(), chunk.size());
                             return true;
                           });
  });
  s.Start();
  auto resp = Client(NewCurlTransport()).Get(base::Context(), s.URL("/short"));
  ASSERT_TRUE(resp);
  auto body = (*resp)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), ErrCutShort));
  EXPECT_EQ(body.error().Message(), "the connection was closed after 4 KB of 5 KB");
}

// The connections that carried requests to a test server, told apart by the client's port.
struct Connections {
  std::mutex mu;
  std::set<int> ports;
  void Note(const httplib::Request& q) {
    std::lock_guard lk(mu);
    ports.insert(q.remote_port);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return ports.size();
  }
};

base::Result<std::string> fetch(const Client& c, const std::string& url) {
  auto resp = TRY(c.Get(base::Context(), url));
  if (resp->status != 200) return base::Failf("status {}", resp->status);
  return resp->ReadAll();
}

// A server with a small page, a large body, a redirect, an error page with a body, and a body
// that is cut off; every handler notes the connection it came on.
struct ReuseServer {
  testutil::TestServer s;
  Connections conns;
  std::string big = std::string(3 << 20, 'b');

  ReuseServer() {
    s.srv.set_keep_alive_max_count(1000);
    s.srv.Get("/small", [this](const httplib::Request& q, httplib::Response& r) {
      conns.Note(q);
      r.set_content("small", "text/plain");
    });
    s.srv.Get("/big", [this](const httplib::Request& q, httplib::Response& r) {
      conns.Note(q);
      r.set_content(big, "application/octet-stream");
    });
    s.srv.Get("/moved", [this](const httplib::Request& q, httplib::Response& r) {
      conns.Note(q);
      r.set_redirect("/small");
    });
    s.srv.Get("/missing", [this](const httplib::Request& q, httplib::Response& r) {
      conns.Note(q);
      r.status = 404;
      r.set_content(std::string(2000, 'e'), "text/plain");
    });
    s.srv.Get("/cut", [this](const httplib::Request& q, httplib::Response& r) {
      conns.Note(q);
      r.set_content_provider(100000, "application/octet-stream",
                             [](size_t off, size_t, httplib::DataSink& sink) {
                               if (off >= 40000) return false;  // drop the connection
                               std::string chunk(40000, 'c');
                               return sink.write(chunk.data(), chunk.size());
                             });
    });
    s.Start();
  }
};

TEST(Http, RequestsInSequenceShareOneConnection) {
  ReuseServer srv;
  Client c(NewCurlTransport());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(fetch(c, srv.s.URL("/small")).value_or("?"), "small");
    EXPECT_EQ(fetch(c, srv.s.URL("/big")).value_or("?").size(), srv.big.size());
    // A redirect hop and an error page closed unread leave the connection usable.
    EXPECT_EQ(fetch(c, srv.s.URL("/moved")).value_or("?"), "small");
    auto missing = c.Get(base::Context(), srv.s.URL("/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->status, 404);
  }
  EXPECT_EQ(srv.conns.Count(), 1u);
}

TEST(Http, RequestsAtTheSameTimeEachHaveTheirOwnConnection) {
  ReuseServer srv;
  Client c(NewCurlTransport());
  // Two threads, as the window's state requests beside a patch run; both hold a response open
  // at the same time now and then, and no body may take bytes of the other's.
  std::atomic<int> wrong{0};
  auto worker = [&](const std::string& path, size_t want) {
    for (int i = 0; i < 15; i++) {
      auto got = fetch(c, srv.s.URL(path));
      if (!got || got->size() != want) wrong++;
    }
  };
  std::thread a(worker, "/big", srv.big.size());
  std::thread b(worker, "/small", 5);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(srv.conns.Count(), 1u);
  EXPECT_LE(srv.conns.Count(), 2u);
}

TEST(Http, AConnectionLeftInABadStateIsNeverReused) {
  struct Case {
    const char* name;
    std::function<void(const Client&, ReuseServer&)> spoil;
  } cases[] = {
      {"body abandoned after its first bytes",
       [](const Client& c, ReuseServer& srv) {
         auto resp = c.Get(base::Context(), srv.s.URL("/big"));
         ASSERT_TRUE(resp);
         char buf[1000];
         ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
         // Let the rest of the body pile up in the socket buffers, where one read by the
         // transport could take it all.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
       }},
      {"connection dropped mid-body",
       [](const Client& c, ReuseServer& srv) {
         auto resp = c.Get(base::Context(), srv.s.URL("/cut"));
         ASSERT_TRUE(resp);
         EXPECT_FALSE((*resp)->ReadAll());
       }},
      {"request canceled mid-body",
       [](const Client& c, ReuseServer& srv) {
         auto [ctx, cancel] = base::WithCancel(base::Context());
         auto resp = c.Get(ctx, srv.s.URL("/big"));
         ASSERT_TRUE(resp);
         char buf[1000];
         ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
         cancel();
         EXPECT_FALSE((*resp)->ReadAll());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReuseServer srv;
    Client c(NewCurlTransport());
    ASSERT_EQ(fetch(c, srv.s.URL("/small")).value_or("?"), "small");
    tc.spoil(c, srv);
    // The next request gets a whole, clean answer on a fresh connection.
    EXPECT_EQ(fetch(c, srv.s.URL("/big")).value_or("?"), srv.big);
    EXPECT_EQ(fetch(c, srv.s.URL("/small")).value_or("?"), "small");
    EXPECT_EQ(srv.conns.Count(), 2u);
  }
}

TEST(Http, AnIdleConnectionTheServerClosedIsReplaced) {
  ReuseServer srv;
  srv.s.srv.set_keep_alive_timeout(1);
  Client c(NewCurlTransport());
  ASSERT_EQ(fetch(c, srv.s.URL("/small")).value_or("?"), "small");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto again = fetch(c, srv.s.URL("/small"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "small");
  EXPECT_EQ(srv.conns.Count(), 2u);
}

// A server that keeps every connection open after its first answer and closes it, unanswered,
// when the next request arrives on it: a keep-alive timer that fires just as the client reuses
// the connection.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto len = static_cast<socklen_t>(sizeof a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    closeSocket(fd_);
    if (th_.joinable()) th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  std::atomic<int> answered{0}, dropped{0};

 private:
  // Reads up to the end of one request head; false when the peer closed first.
  static bool readHead(Socket c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(c, &ch, 1, 0) != 1) return false;
      head += ch;
    }
    return true;
  }
  void serve() {
    for (;;) {
      Socket c = ::accept(fd_, nullptr, nullptr);
      if (c == kNoSocket) return;
      if (readHead(c)) {
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // Counted before the client can read the answer, which it may do before send returns.
        answered++;
        if (::send(c, kAnswer, sizeof kAnswer - 1, kSendFlags) <= 0) answered--;
        if (readHead(c)) dropped++;  // the next request on this connection goes unanswered
      }
      closeSocket(c);
    }
  }
  Socket fd_ = kNoSocket;
  int port_ = 0;
  std::thread th_;
};

TEST(Http, ARequestOnAConnectionThatDiesAsItIsReusedIsSentAgain) {
  ClosingServer srv;
  Client c(NewCurlTransport());
  for (int i = 0; i < 3; i++) {
    auto got = fetch(c, srv.URL());
    ASSERT_TRUE(got) << "request " << i << ": " << got.error().Message();
    EXPECT_EQ(*got, "ok");
  }
  EXPECT_EQ(srv.answered.load(), 3);
  EXPECT_EQ(srv.dropped.load(), 2) << "the second and third requests meet a dying connection";
}

// Two servers: "a" redirects to itself or to "b", and both note the credentials they get.
TEST(Http, RedirectsToAnotherOriginDropTheAuthorization) {
  testutil::TestServer a, b;
  std::mutex mu;
  std::map<std::string, std::string> seen;  // "a/land" or "b/land" -> Authorization
  auto land = [&](const char* name) {
    return [&, name](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu);
      seen[std::string(name) + q.path] = q.get_header_value("Authorization");
      r.set_content("landed", "text/plain");
    };
  };
  a.srv.Get("/land", land("a"));
  b.srv.Get("/land", land("b"));
  a.srv.Get("/to", [&](const httplib::Request& q, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", q.get_param_value("u"));
  });
  b.srv.Get("/back", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", a.URL("/land"));
  });
  a.Start();
  b.Start();
  const std::string aPort = std::to_string(a.port);
  struct Case {
    std::string target;  // where a's /to sends the request
    std::string lands;   // which server's /land answers
    bool keeps;          // the token reaches it
  } cases[] = {
      {"/land", "a/land", true},
      {"HTTP://127.0.0.1:" + aPort + "/land", "a/land", true},   // same origin, other spelling
      {b.URL("/land"), "b/land", false},                         // another port
      {"http://localhost:" + aPort + "/land", "a/land", false},  // another host name
      {b.URL("/back"), "a/land", false},  // back home after leaving: still without
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    seen.clear();
    Request req;
    req.url = a.URL("/to?u=") + base::PercentEncode(tc.target);
    req.headers.Set("Authorization", "Bearer secret");
    auto resp = Client(NewCurlTransport()).Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status, 200);
    ASSERT_TRUE(seen.contains(tc.lands));
    EXPECT_EQ(seen[tc.lands], tc.keeps ? "Bearer secret" : "");
  }
}

TEST(Http, LocalAddresses) {
  for (const char* local : {"127.0.0.1", "127.5.6.7", "::1", "[::1]", "169.254.169.254", "fe80::1",
                            "[FE80::abcd]", "::ffff:127.0.0.1", "::ffff:169.254.1.1", "localhost",
                            "LocalHost", "a.localhost", "0.0.0.0", "::"}) {
    EXPECT_TRUE(IsLocalAddress(local)) << local;
  }
  for (const char* other : {"10.0.0.1", "192.0.2.1", "example.org", "2001:db8::1", "::ffff:8.8.8.8",
                            "127.example", "fec0::1", "128.0.0.1", ""}) {
    EXPECT_FALSE(IsLocalAddress(other)) << other;
  }
}

// A transport that answers every request with a redirect to `to` from a server at `ip`, and
// notes what it was asked.
class Redirecting final : public Transport {
 public:
  struct Answer final : Response {
    base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    void Close() override {}
  };
  Redirecting(std::string to, std::string ip) : to_(std::move(to)), ip_(std::move(ip)) {}
  base::Result<std::unique_ptr<Response>> RoundTrip(const Request& req) override {
    asked.push_back({req.url, req.refuseLocal});
    auto a = std::make_unique<Answer>();
    a->url = req.url;
    a->remoteIP = ip_;
    if (asked.size() == 1) {
      a->status = 302;
      a->headers.Set("Location", to_);
    } else {
      a->status = 200;
    }
    return std::unique_ptr<Response>(std::move(a));
  }
  std::vector<std::pair<std::string, bool>> asked;

 private:
  std::string to_, ip_;
};

// A mirror's redirects stay on http(s) and off this machine and its link, unless the mirror
// itself is there; any other client follows them as before.
TEST(Http, APublicClientsRedirectsStayOffThisMachine) {
  struct Case {
    const char* from;  // the first request's URL
    const char* ip;    // the address its answer came from
    const char* to;
    bool follows;
  } cases[] = {
      {"http://m.example/f", "192.0.2.7", "http://127.0.0.1:8080/admin", false},
      {"http://m.example/f", "192.0.2.7", "http://[::1]/", false},
      {"http://m.example/f", "192.0.2.7", "http://169.254.169.254/latest/meta-data/", false},
      {"http://m.example/f", "192.0.2.7", "http://localhost/", false},
      {"http://m.example/f", "192.0.2.7", "ftp://files.example/f", false},
      {"http://m.example/f", "192.0.2.7", "https://cdn.example/f", true},
      // The mirror is on this machine (by its address, or by its name): so may the hops be.
      {"http://m.example/f", "127.0.0.1", "http://127.0.0.1:9/f", true},
      {"http://127.0.0.1:8/f", "", "http://localhost:9/f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto t = std::make_shared<Redirecting>(c.to, c.ip);
    Request req;
    req.url = c.from;
    auto resp = Client(t, Redirects::kPublic).Do(req);
    EXPECT_EQ(static_cast<bool>(resp), c.follows);
    if (!c.follows) {
      EXPECT_EQ(t->asked.size(), 1u) << "the redirect was not sent";
      EXPECT_TRUE(resp.error().Message().starts_with("a redirect to ")) << resp.error().Message();
      continue;
    }
    ASSERT_EQ(t->asked.size(), 2u);
    // Past a public first hop, the transport checks the address it connects to as well.
    EXPECT_EQ(t->asked[1].second, std::string(c.ip) == "192.0.2.7");
    // Without the rule, nothing is checked.
    auto plain = std::make_shared<Redirecting>(c.to, c.ip);
    EXPECT_TRUE(Client(plain).Do(req));
  }

  // The transport refuses a connection to a local address when told to, before sending.
  testutil::TestServer srv;
  std::atomic<int> hits{0};
  srv.srv.Get("/x", [&](const httplib::Request&, httplib::Response& r) {
    hits++;
    r.set_content("x", "text/plain");
  });
  srv.Start();
  Request req;
  req.url = srv.URL("/x");
  req.refuseLocal = true;
  auto resp = NewCurlTransport()->RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "the server sent the launcher on to 127.0.0.1:" + std::to_string(srv.port) +
                " (127.0.0.1), an address of this computer or its local network; not followed");
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace http
