/*
 * Runs SignIn end to end against a local fake web site, with a callback standing in for the
 * browser. SignIn hands the authorize address to Open, browse() follows the site's redirect to the
 * launcher's loopback listener, and SignIn then posts the code to the token route. The two routes
 * are tied together by `visit`: the authorize route fills it and the token route checks the
 * exchange against it, so the order matters. Some tests replace Open to play strangers, slow
 * clients, cancellation or a missing browser. The last tests check the callback page, the random
 * strings and openURL on their own.
 */
#include "patcher/signin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "http/http.h"
#include "base/scope.h"
#include "testutil/server_testutil.h"
#include "patcher/account_testutil.h"
#include "patcher/patcher.h"
#include "patcher/site.h"
#include "patcher/tokens.h"
#include "pkce/pkce.h"
#include "patcher/internal.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

// A fake web site with an authorize page that sends the browser back to the launcher, and a
// token endpoint that checks the PKCE verifier against the challenge it was shown.
class SignInTest : public testing::TempHome {
 protected:
  // The query of the latest authorize request, already decoded by the server. It holds one visit,
  // so a second authorize request replaces the challenge that the token route compares with.
  struct Visit {
    std::string target, path, challenge, method, device, redirect, state;
  };
  // What the browser ended up with after all redirects. A status of -1 means no reply came at all;
  // body then holds the transport's error text.
  struct Page {
    int status = 0;
    std::string body, type;
  };

  void SetUp() override {
    TempHome::SetUp();
    // The optional group accepts the address with or without the "en/" prefix and nothing else, so
    // a sign-in with another language prefix would get no redirect.
    site.srv.Get(
        R"(/(en/)?launcher/authorize)", [this](const httplib::Request& q, httplib::Response& r) {
          Visit v{q.target,
                  q.path,
                  q.get_param_value("code_challenge"),
                  q.get_param_value("code_challenge_method"),
                  q.get_param_value("device"),
                  q.get_param_value("redirect_uri"),
                  q.get_param_value("state")};
          std::lock_guard lk(mu);
          visit = v;
          // With back "code=good" the query becomes "code=good&state=S"; with an empty back it is
          // just "state=S", without a stray "&" in front.
          r.set_redirect(v.redirect + "?" + back + (back.empty() ? "" : "&") + "state=" + v.state);
        });
    site.srv.Post("/launcher/api/token", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu);
      // Recorded before the checks below, so a code counts as used even when its exchange is
      // refused.
      codes.push_back(q.get_param_value("code"));
      // The exchange must come from whoever started the visit: hashing the verifier has to give
      // the challenge seen earlier, and the redirect address must be the same string. A stored
      // token sent along in Authorization also fails it, as nobody is signed in yet at this point.
      if (q.get_header_value("Authorization") != "" ||
          pkce::Challenge(q.get_param_value("code_verifier")) != visit.challenge ||
          q.get_param_value("redirect_uri") != visit.redirect) {
        r.status = 400;
        r.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      r.status = tokenStatus;
      r.set_content(tokenBody, "application/json");
    });
    // The routes are in place before the server answers anything, and the client comes last
    // because its configuration holds the server's address.
    site.Start();
    Config cfg;
    cfg.Site = site.URL("/");
    client = Client::New(cfg);
  }

  // The test's browser: follows every redirect, as a real one would, and keeps what it saw.
  Page browse(const std::string& url) {
    // Bounded, so that a listener that never answers fails the test instead of hanging it.
    auto [limit, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
    base::ScopeExit release{cancel};
    auto resp = http::Client(http::NewCurlTransport()).Get(limit, url);
    // Returns before the page is kept, so `pages` counts only replies that really arrived.
    if (!resp) return {-1, resp.error().Message(), ""};
    Page p{(*resp)->status, *(*resp)->ReadAll(), (*resp)->headers.Get("Content-Type")};
    // Locked only after the network work is done. Holding mu during Get would block the authorize
    // route, which needs the same mutex, and the request could then only time out.
    std::lock_guard lk(mu);
    pages.push_back(p);
    return p;
  }
  // Options whose Open plays the whole browser visit before it returns, so the listener has to
  // answer while SignIn is still inside Open. The callback captures the fixture and must not
  // outlive it.
  SignInOptions browser(std::string lang = "en") {
    SignInOptions o;
    o.Device = "My PC";
    o.Lang = std::move(lang);
    // Reports success even if the visit failed; a test notices that through `pages` or through the
    // sign-in's own result.
    o.Open = [this](const std::string& url) -> base::Status {
      authorizeURL = url;
      browse(url);
      return {};
    };
    return o;
  }
  std::string storedToken() { return *client->Tokens()->Load(); }

  testutil::TestServer site;
  std::shared_ptr<Client> client;
  // Guards visit, codes and pages, which the site's threads and browse() touch.
  std::mutex mu;
  Visit visit;
  std::vector<std::string> codes;
  std::vector<Page> pages;
  std::string authorizeURL;
  std::string back = "code=good";  // what the authorize page sends back besides the state
  // The reply to an exchange that passed the checks; one that fails them gets 400 whatever is set
  // here.
  int tokenStatus = 200;
  std::string tokenBody = R"({"token":"tok-xyz","name":"Ayla"})";
  base::Context ctx;
};

TEST_F(SignInTest, SuccessStoresTheTokenAndClosesTheListener) {
  auto name = SignIn(*client, ctx, browser("en"));
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "Ayla");
  EXPECT_EQ(storedToken(), "tok-xyz");
  EXPECT_EQ(codes, std::vector<std::string>{"good"});

  EXPECT_EQ(visit.path, "/en/launcher/authorize");
  EXPECT_EQ(visit.method, "S256");
  EXPECT_EQ(visit.device, "My PC");
  // Base64url without padding: a SHA-256 digest of 32 bytes takes 43 characters, and the 22 of the
  // state correspond to 16 random bytes.
  EXPECT_EQ(visit.challenge.size(), 43u);
  EXPECT_EQ(visit.state.size(), 22u);
  std::smatch m;
  // Pins the listener to the numeric loopback address and picks out its port, which the expected
  // address below needs because it isn't known in advance.
  ASSERT_TRUE(
      std::regex_match(visit.redirect, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)")));
  std::string port = m[1];
  // The parameters stand in name order, with a space as "+" and ":" and "/" percent-encoded.
  // Challenge and state are random, so the expected text takes them from what the site received.
  EXPECT_EQ(authorizeURL,
            site.URL("/en/launcher/authorize?code_challenge=") + visit.challenge +
                "&code_challenge_method=S256&device=My+PC&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                port + "%2Fcallback&state=" + visit.state);

  // The redirect and the callback count as one page, as browse() keeps just the end of the chain.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].type, "text/html; charset=utf-8");
  EXPECT_EQ(pages[0].body, detail::callbackPage("en", true));

  // After SignIn the redirect address no longer answers.
  EXPECT_EQ(browse(visit.redirect + "?code=late&state=" + visit.state).status, -1);
}

// Each row sets what the browser brings back and what the token route replies. The page depends on
// the first alone: a row with a code gets the success page even if its exchange then fails. When
// both an error and a code come back, the error decides.
TEST_F(SignInTest, OutcomesOfTheBrowserAndTheExchange) {
  struct {
    std::string name, back;
    int tokenStatus;
    std::string tokenBody, wantErr;
    // Which of the two known errors the result must match. Both are compared in every row, so an
    // error that wrongly matches one of them fails too.
    bool cancelled, blocked;
    std::string wantPage;
  } cases[] = {
      {"declined", "error=access_denied", 200, "", "sign-in was cancelled in the browser", true,
       false, detail::callbackPage("", false)},
      {"neither code nor error", "", 200, "", "the website refused the sign-in (invalid_request)",
       false, false, detail::callbackPage("", false)},
      {"other error", "error=server_error&code=ignored", 200, "",
       "the website refused the sign-in (server_error)", false, false,
       detail::callbackPage("", false)},
      {"no token", "code=good", 200, R"({"name":"Ayla"})", "the website sent no token", false,
       false, detail::callbackPage("", true)},
      {"exchange blocked", "code=good", 403, "{}", "this account may not play right now", false,
       true, detail::callbackPage("", true)},
      {"exchange failed", "code=good", 500, R"({"error":"db down"})",
       "the website answered 500 Internal Server Error db down", false, false,
       detail::callbackPage("", true)},
  };
  // An earlier token makes "left alone" different from "cleared" in the check at the end of each
  // row.
  ASSERT_TRUE(client->Tokens()->Save("old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    back = c.back;
    tokenStatus = c.tokenStatus;
    tokenBody = c.tokenBody;
    // The rows share one fixture and browse() only appends, so the count of one page needs a fresh
    // start.
    pages.clear();
    auto name = SignIn(*client, ctx, browser(""));
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), c.wantErr);
    EXPECT_EQ(base::Is(name.error(), ErrSignInCancelled), c.cancelled);
    EXPECT_EQ(base::Is(name.error(), ErrBlocked), c.blocked);
    EXPECT_EQ(visit.path, "/launcher/authorize");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].body, c.wantPage);
    EXPECT_EQ(storedToken(), "old") << "a failed sign-in leaves the earlier token alone";
  }

  // An empty name is still a success.
  back = "code=good";
  tokenStatus = 200;
  tokenBody = R"({"token":"t2"})";
  // Arabic uses the address without a prefix as well: the fake site would not redirect from
  // "/ar/".
  auto name = SignIn(*client, ctx, browser("ar"));
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "");
  EXPECT_EQ(storedToken(), "t2");
}

// The sign-in returns as soon as the browser's answer is in, while the listener may still be
// writing the page. The browser gets the whole page all the same, never an empty reply. Several
// rounds, as the browser's thread and the sign-in's race each time.
TEST_F(SignInTest, TheBrowserGetsTheWholePageWhenTheSignInEndsAtOnce) {
  // The two answers end the sign-in differently: a refusal ends it without an exchange, while a
  // code still goes through the token route.
  for (const char* answer : {"error=access_denied", "code=good"}) {
    SCOPED_TRACE(answer);
    back = answer;
    for (int round = 0; round < 20; round++) {
      std::thread user;
      SignInOptions o = browser("en");
      o.Open = [&](const std::string& url) -> base::Status {
        // The address is copied into the thread, because Open returns at once and the string it
        // was given may be gone while the thread still runs.
        user = std::thread([this, url] { browse(url); });
        return {};
      };
      pages.clear();
      auto name = SignIn(*client, ctx, o);
      // Waits for the browser before looking at `pages`, since SignIn can return while the reply
      // is still on its way.
      user.join();
      EXPECT_EQ(bool(name), back == "code=good");
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(pages[0].status, 200) << pages[0].body;
      ASSERT_EQ(pages[0].body, detail::callbackPage("en", back == "code=good"));
    }
  }
}

// Open first sends requests that must not count, then the real visit, then a late second answer.
// All of it happens before Open returns, so the listener is open throughout.
TEST_F(SignInTest, StrangersKeepItWaitingAndTheFirstAnswerWins) {
  SignInOptions o = browser("en");
  o.Open = [this](const std::string& url) -> base::Status {
    // State is the last parameter, so everything after "state=" belongs to it, and its characters
    // need no decoding.
    std::string state = url.substr(url.rfind("state=") + 6);
    std::string redirect = url.substr(url.find("redirect_uri=") + 13);
    redirect = redirect.substr(0, redirect.find('&'));
    redirect = std::regex_replace(redirect, std::regex("%3A"), ":");
    redirect = std::regex_replace(redirect, std::regex("%2F"), "/");
    // Wrong state, no state, another path, and another path with the right state. The last one
    // shows that knowing the state isn't enough; path and state must both fit.
    for (std::string stranger :
         {redirect + "?code=bad&state=wrong", redirect + "?code=bad",
          redirect.substr(0, redirect.rfind('/')) + "/favicon.ico",
          redirect.substr(0, redirect.rfind('/')) + "/other?code=bad&state=" + state}) {
      Page p = browse(stranger);
      EXPECT_EQ(p.status, 404) << stranger;
      EXPECT_EQ(p.body, "404 page not found");
    }
    browse(url);  // the real one: code "good"
    // A repeated answer with the right state still gets the normal page, but its code must never
    // reach the token route, which the check of `codes` confirms.
    Page second = browse(redirect + "?code=second&state=" + state);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, detail::callbackPage("en", true));
    return {};
  };
  auto name = SignIn(*client, ctx, o);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(codes, std::vector<std::string>{"good"});
}

// A local client that connects to the listener and sends its request a byte at a time.
class Trickler {
 public:
  // A constructor can't return the outcome, so it is kept for connected(), which the caller asks
  // before sending.
  explicit Trickler(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Trickler() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends the next byte of a request that never ends; false once the listener has closed.
  bool next() {
    static const char kHead[] = "GET /callback?state=x HTTP/1.1\r\nX-Slow: ";
    // The array's size includes the terminating zero, hence the minus one. After the 40 characters
    // of the head, "a" goes on filling the X-Slow value, so the blank line that would end the
    // headers never comes.
    char c = sent_ < sizeof kHead - 1 ? kHead[sent_] : 'a';
    sent_++;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and kill the whole
    // test program instead of returning an error.
    if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
    // The kernel may still accept a byte after the other side has closed, so a successful send
    // alone proves nothing.
    return !closedByPeer();
  }
  // Looks without blocking. Zero bytes mean an orderly close and an error such as a reset counts
  // as closed too; "nothing to read yet" or received data means still open. Any data read is
  // thrown away.
  bool closedByPeer() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  size_t sent_ = 0;
};

int portOf(const std::string& authorizeURL) {
  std::smatch m;
  std::regex_search(authorizeURL, m, std::regex(R"(127\.0\.0\.1%3A(\d+))"));
  return m.empty() ? -1 : std::stoi(m[1]);
}

TEST_F(SignInTest, SlowLocalClientsNeitherHoldTheListenerNorDelayTheBrowser) {
  // Forty programs trickle requests into the listener; the browser's redirect comes after them
  // and is answered while every one of them is still connected and sending.
  SignInOptions o = browser("en");
  // Longer than the 20 s browse() allows itself, so a browser that is held up fails by its own
  // limit first.
  o.Wait = std::chrono::seconds(30);
  // Held by pointer, because a Trickler closes its socket when destroyed and so must not be copied
  // as the vector grows.
  std::vector<std::unique_ptr<Trickler>> slow;
  std::atomic<bool> stop{false};
  std::thread trickle;
  size_t stillOpen = 0;
  o.Open = [&](const std::string& url) -> base::Status {
    int port = portOf(url);
    for (int i = 0; i < 40; i++) {
      slow.push_back(std::make_unique<Trickler>(port));
      if (!slow.back()->connected()) return base::Fail("cannot connect");
      slow.back()->next();
      // Paced, so that the listener's short accept queue never overflows into the kernel's
      // one-second retries of the connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Started only once `slow` is complete, as the thread walks the vector without a lock.
    trickle = std::thread([&] {
      while (!stop) {
        for (auto& t : slow) t->next();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    authorizeURL = url;
    Page p = browse(url);
    EXPECT_EQ(p.status, 200);
    // Counted while the other thread keeps sending. closedByPeer() uses only the descriptor, and
    // the byte counter belongs to that thread from its start on.
    for (auto& t : slow) stillOpen += t->closedByPeer() ? 0 : 1;
    return {};
  };
  auto name = SignIn(*client, ctx, o);
  // The loop ends only through this flag, and the join comes before the assertions because leaving
  // the test with a running thread would end the program.
  stop = true;
  trickle.join();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(codes, std::vector<std::string>{"good"});
  EXPECT_EQ(stillOpen, slow.size()) << "the browser was answered only after slow clients ended";
}

TEST_F(SignInTest, ARequestMustArriveWholeWithinItsTime) {
  // Bytes every 50 ms never leave the connection idle for long, but the request as a whole
  // takes longer than the listener gives it (shortened here from 10 s to 400 ms).
  SignInOptions o = browser("en");
  o.RequestWait = std::chrono::milliseconds(400);
  bool cut = false;
  o.Open = [&](const std::string& url) -> base::Status {
    Trickler t(portOf(url));
    // Keeps the test finite if the listener never cuts the connection; `cut` then stays false and
    // is reported below.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cut && std::chrono::steady_clock::now() < giveUp) {
      // At one byte per 50 ms about 8 bytes fit into 400 ms, so the cut falls inside the request
      // line, long before any header.
      cut = !t.next();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The real visit comes after the cut, showing that only the slow connection ended and not the
    // sign-in.
    browse(url);
    return {};
  };
  auto name = SignIn(*client, ctx, o);
  EXPECT_TRUE(cut) << "the listener kept reading a request that never ends";
  ASSERT_TRUE(name) << name.error().Message();
}

TEST_F(SignInTest, CancellationTimeoutAndOpenFailureToldApart) {
  {
    auto [cctx, cancel] = base::WithCancel(ctx);
    SignInOptions o;
    // Cancels the scope SignIn runs in but reports success, so it is the wait that ends the
    // sign-in and not a failure of Open.
    o.Open = [&, cancel = cancel](const std::string&) -> base::Status {
      cancel();
      return {};
    };
    auto name = SignIn(*client, cctx, o);
    ASSERT_FALSE(name);
    EXPECT_TRUE(base::Is(name.error(), base::ErrCanceled)) << name.error().Message();
    EXPECT_FALSE(base::Is(name.error(), base::ErrDeadline));
  }
  {
    SignInOptions o;  // no Open: nobody ever comes back
    o.Wait = std::chrono::milliseconds(150);
    auto name = SignIn(*client, ctx, o);
    ASSERT_FALSE(name);
    EXPECT_TRUE(base::Is(name.error(), base::ErrDeadline)) << name.error().Message();
    EXPECT_FALSE(base::Is(name.error(), base::ErrCanceled));
  }
  {
    SignInOptions o;
    o.Open = [](const std::string&) -> base::Status { return base::Fail("no display"); };
    auto name = SignIn(*client, ctx, o);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), "cannot open the browser: no display");
  }
  // None of the three endings may store anything; a store without a token loads as an empty
  // string.
  EXPECT_EQ(*client->Tokens()->Load(), "");
}

// A directory at the token's own path makes saving fail after the exchange has succeeded. Only the
// start of the message is compared, since the rest is the cause's own text.
TEST_F(SignInTest, TokenThatCannotBeKept) {
  // A folder where the token file belongs.
  fs::create_directories(UserTokens(client->Config().Site).Path);
  auto name = SignIn(*client, ctx, browser());
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().Message().starts_with("cannot keep the sign-in: "))
      << name.error().Message();
}

// The last row's language is neither English nor Arabic: the text and direction are the Arabic
// ones, yet the lang attribute keeps the given value, escaped so that its quote can't end the
// attribute.
TEST(CallbackPage, LanguageDirectionAndEscaping) {
  struct {
    std::string lang;
    bool ok;
    std::string wantHead, wantText;
  } cases[] = {
      {"en", true, R"(<html lang="en" dir="ltr">)",
       "Signed in. You can close this tab and go back to the launcher."},
      {"en", false, R"(<html lang="en" dir="ltr">)",
       "Sign-in was cancelled. You can close this tab."},
      {"", true, R"(<html lang="ar" dir="rtl">)",
       "تم تسجيل الدخول. يمكنك إغلاق هذه الصفحة والعودة إلى المشغّل."},
      {"ar", false, R"(<html lang="ar" dir="rtl">)", "أُلغي تسجيل الدخول. يمكنك إغلاق هذه الصفحة."},
      {R"(x"><script>&')", true, R"(<html lang="x&#34;&gt;&lt;script&gt;&amp;&#39;" dir="rtl">)",
       "تم تسجيل"},
  };
  for (const auto& c : cases) {
    std::string page = detail::callbackPage(c.lang, c.ok);
    EXPECT_TRUE(page.starts_with("<!doctype html>")) << c.lang;
    EXPECT_NE(page.find(c.wantHead), std::string::npos) << page;
    EXPECT_NE(page.find(c.wantText), std::string::npos) << page;
    EXPECT_NE(page.find("<title>Zorva RO</title>"), std::string::npos);
    EXPECT_NE(page.find(R"(<meta charset="utf-8">)"), std::string::npos);
  }
}

TEST(RandomURLSafe, LengthsAlphabetAndFreshness) {
  auto a = detail::randomURLSafe(32), b = detail::randomURLSafe(32), s = detail::randomURLSafe(16);
  ASSERT_TRUE(a && b && s);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(s->size(), 22u);
  EXPECT_NE(*a, *b);
  // Letters, digits, "-" and "_" only, without "=" padding, so the value goes into a query
  // unchanged.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]+")));
}

// openURL starts xdg-open from PATH without a shell; a stand-in records what it was given.
class OpenURL : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Copied into a string, because the pointer from getenv may no longer hold once setenv changes
    // the variable.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(root / "bin");
    ::setenv("PATH", (root / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    TempHome::TearDown();
  }
  std::string oldPath;
};

TEST_F(OpenURL, OnlyWebAddressesReachTheOpener) {
  for (std::string bad : {"ftp://example.org/", "HTTP://example.org/", "Https://x/",
                          "file:///etc/passwd", "javascript:alert(1)", "-h", ""}) {
    auto st = openURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "not a web address");
  }
  // A shell would split this at "&" and ";" and run the command inside "$( )". Reaching the opener
  // unchanged shows that no shell read it.
  std::string url = "https://example.org/a?b=1&c=$(touch pwned);x";
  auto st = openURL(url);
  // The folder on PATH is still empty here, so there is no opener to start.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no browser to open " + url);

  fs::path out = root / "opened";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(root / "bin" / "xdg-open");
    // Writes the argument count and the first argument to a temporary name and then renames it, so
    // `out` appears only when complete. mv needs its full path, as PATH holds just the test's
    // folder.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\n/bin/mv '"
      << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  ASSERT_TRUE(openURL(url));
  // openURL returns without waiting for the opener, so the result is polled for up to about 5 s.
  for (int i = 0; i < 500 && !fs::exists(out); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string n, got;
  std::getline(in, n);
  std::getline(in, got);
  EXPECT_EQ(n, "1");
  EXPECT_EQ(got, url);
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

}  // namespace
}  // namespace patcher
