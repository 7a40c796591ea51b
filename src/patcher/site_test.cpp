/*
 * Drives GameTicket, FetchAccount and SignOut over real HTTP against a local fake site. A test
 * saves a token directly, sets the site's next reply with answer(), makes the call, and then looks
 * at the returned error, the recorded request and whether the token file still exists. That file
 * is the main shared state: a 401 or a sign-out removes it, and other failures must leave it. The
 * server's threads fill `seen`, so it is read through requests() and last(), which take the lock.
 */
#include "patcher/site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "testutil/server_testutil.h"
#include "patcher/account_testutil.h"
#include "patcher/patcher.h"
#include "patcher/tokens.h"
#include "patcher/internal.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

// A fake web site whose answer to every API call is set by the test, and which records what
// reached it.
class Site : public testing::TempHome {
 protected:
  // One request as it arrived; a header that was not sent is recorded as an empty string.
  struct Seen {
    std::string method, path, authorization, contentType, body;
  };

  void SetUp() override {
    TempHome::SetUp();
    // Serves GET and POST alike, so a call with the wrong method would still succeed here; tests
    // check the recorded method instead.
    auto handler = [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard lk(mu);
        seen.push_back({q.method, q.path, q.get_header_value("Authorization"),
                        q.get_header_value("Content-Type"), q.body});
      }
      r.status = status;
      if (!body.empty()) r.set_content(body, contentType);
    };
    s.srv.Get(R"(/launcher/api/.*)", handler);
    s.srv.Post(R"(/launcher/api/.*)", handler);
    s.Start();
    Config cfg;
    cfg.Site = s.URL("/");
    client = Client::New(cfg);
  }

  // Sets the reply for the requests that follow. To be called only while none is in flight,
  // because the handler reads body and contentType without the lock.
  void answer(int st, std::string b, std::string type = "application/json") {
    status = st;
    body = std::move(b);
    contentType = std::move(type);
  }
  void signIn(const std::string& token = "tok-1") {
    ASSERT_TRUE(client->Tokens()->Save(token));
  }
  std::string tokenFile() const { return UserTokens(client->Config().Site).Path; }
  size_t requests() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  // Needs at least one recorded request, as back() on an empty vector is undefined. Returns a
  // copy, so the caller can use it after the lock is released.
  Seen last() {
    std::lock_guard lk(mu);
    return seen.back();
  }

  testutil::TestServer s;
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<int> status{200};
  std::string body, contentType;
  base::Context ctx;
};

// siteCall gives up on an empty store before building a request. SignOut gets the same error but
// treats it as the goal already reached.
TEST_F(Site, NoTokenSendsNothing) {
  auto t = GameTicket(*client, ctx);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrNotSignedIn));
  EXPECT_EQ(t.error().Message(), "the launcher is not signed in");
  auto a = FetchAccount(*client, ctx);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrNotSignedIn));
  EXPECT_TRUE(SignOut(*client, ctx)) << "being signed out already is not a failure";
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Site, TicketAndAccountCarryTheToken) {
  signIn("tok-1");
  answer(200, R"({"ticket":"T-9","user":"Red Knight","extra":1})");
  auto t = GameTicket(*client, ctx);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Ticket, "T-9");
  EXPECT_EQ(t->User, "Red Knight");
  Seen q = last();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/launcher/api/ticket");
  EXPECT_EQ(q.authorization, "Bearer tok-1");
  EXPECT_EQ(q.body, "");

  // The key is "Name" although "name" is asked for, so keys match regardless of case. Parsing
  // stops after the first JSON value, which is why the text behind it does no harm.
  answer(200, R"({"Name":"Ayla"} trailing text is never read)");
  auto a = FetchAccount(*client, ctx);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Name, "Ayla");
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().path, "/launcher/api/me");
}

TEST_F(Site, UnauthorizedForgetsTheTokenForbiddenKeepsIt) {
  signIn();
  answer(403, R"({"error":"banned"})");
  auto t = GameTicket(*client, ctx);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrBlocked));
  // The site's reason reaches the player; the refusal stays recognisable.
  EXPECT_EQ(t.error().Message(), "this account may not play right now: banned");
  EXPECT_TRUE(fs::exists(tokenFile()));

  // siteCall clears the store on this answer, so the next call already fails at its token check;
  // the request count proves that.
  answer(401, "");
  t = GameTicket(*client, ctx);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrNotSignedIn));
  EXPECT_FALSE(fs::exists(tokenFile()));
  size_t before = requests();
  t = GameTicket(*client, ctx);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrNotSignedIn));
  EXPECT_EQ(requests(), before) << "the second call must send nothing";
}

TEST_F(Site, FailedAnswersAndTheirTexts) {
  // The reader stops at 4096 bytes, which cuts this string before its closing quote. The JSON no
  // longer parses, so no explanation is shown at all.
  std::string longError = R"({"error":")" + std::string(5000, 'a') + R"("})";
  // Also cut at 4096 bytes, but the object is complete within the first few, so its text survives.
  std::string shortThenJunk = R"({"error":"short"})" + std::string(5000, ' ') + "<html>";
  // Where no explanation is found the expected text ends in a space, since the message always
  // leaves room for one. A number as "error" counts as none. The 204 row succeeds as a request but
  // brings no JSON, so it fails only at GameTicket's check for empty fields.
  struct {
    int status;
    std::string body, type, want;
  } cases[] = {
      {500, R"({"error":"maintenance"})", "application/json",
       "the website answered 500 Internal Server Error maintenance"},
      {502, "<html><body>Bad gateway</body></html>", "text/html",
       "the website answered 502 Bad Gateway "},
      {500, longError, "application/json", "the website answered 500 Internal Server Error "},
      {503, shortThenJunk, "application/json",
       "the website answered 503 Service Unavailable short"},
      {404, R"({"error":7})", "application/json", "the website answered 404 Not Found "},
      {200, R"({"ticket":"T","user":""})", "application/json", "the website sent an empty ticket"},
      {204, "", "", "the website sent an empty ticket"},
  };
  signIn();
  for (const auto& c : cases) {
    answer(c.status, c.body, c.type);
    auto t = GameTicket(*client, ctx);
    ASSERT_FALSE(t) << c.status;
    EXPECT_EQ(t.error().Message(), c.want);
    EXPECT_TRUE(fs::exists(tokenFile()));
  }
  // A 2xx that is not the expected JSON gives the reader's own error.
  for (std::string bad : {"", "not json", R"(["a"])", R"({"ticket":5})"}) {
    answer(200, bad, "application/json");
    auto t = GameTicket(*client, ctx);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message().find("the website"), std::string::npos) << t.error().Message();
  }
}

TEST_F(Site, SignOutAlwaysForgetsLocally) {
  signIn();
  answer(200, "");
  ASSERT_TRUE(SignOut(*client, ctx));
  EXPECT_EQ(last().path, "/launcher/api/signout");
  EXPECT_EQ(last().authorization, "Bearer tok-1");
  EXPECT_FALSE(fs::exists(tokenFile()));

  // The server-side sign-out fails and is reported, yet the local token goes all the same, because
  // SignOut clears the store before it looks at the result.
  signIn();
  answer(500, R"({"error":"down"})");
  auto st = SignOut(*client, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the website answered 500 Internal Server Error down");
  EXPECT_FALSE(fs::exists(tokenFile()));

  // A 401 means the site no longer knows the token, so SignOut counts it as success.
  signIn();
  answer(401, "");
  EXPECT_TRUE(SignOut(*client, ctx));
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(Site, UnreachableCancelledOrMalformedSite) {
  int deadPort;
  {
    // Starting and stopping a server yields a port that was just given up, so a connection to it
    // is expected to be refused.
    testutil::TestServer dead;
    dead.Start();  // a started server closes its socket when stopped
    deadPort = dead.port;
  }
  Config cfg;
  cfg.Site = "http://127.0.0.1:" + std::to_string(deadPort) + "/";
  auto offline = Client::New(cfg);
  ASSERT_TRUE(offline->Tokens()->Save("tok"));
  auto st = SignOut(*offline, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("cannot reach the website: "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(UserTokens(cfg.Site).Path));

  signIn();
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Cancelled before the call, so the request fails in the transport. Wrapping keeps the cause
  // recognisable as ErrCanceled, and the token stays because the site never refused it.
  cancel();
  auto t = GameTicket(*client, cctx);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled));
  EXPECT_TRUE(t.error().Message().starts_with("cannot reach the website: ")) << t.error().Message();
  EXPECT_TRUE(fs::exists(tokenFile()));

  // The address is parsed before anything is sent, so the parser's own error comes back without
  // the "cannot reach" prefix.
  cfg.Site = "::not a url/";
  auto broken = Client::New(cfg);
  ASSERT_TRUE(broken->Tokens()->Save("tok"));
  t = GameTicket(*broken, ctx);
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().Message().starts_with("cannot reach")) << t.error().Message();
}

// Input order is redirect_uri, code, b and output order is by key. A space becomes "+" while a
// real "+" becomes "%2B", so the two stay apart; "é" is encoded as its two UTF-8 bytes and "~" is
// left as it is.
TEST(Form, SortedAndEscaped) {
  EXPECT_EQ(
      detail::encodeForm(
          {{"redirect_uri", "http://127.0.0.1:5/callback"}, {"code", "a b+c&d=é~"}, {"b", "1"}}),
      "b=1&code=a+b%2Bc%26d%3D%C3%A9~&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
}

}  // namespace
}  // namespace patcher
