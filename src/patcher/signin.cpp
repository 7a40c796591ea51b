#include "patcher/signin.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "patcher/patcher.h"
#include "patcher/site.h"
#include "patcher/tokens.h"
#include "pkce/pkce.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace patcher {
namespace {

constexpr std::chrono::milliseconds kBrowserWait = std::chrono::minutes(10);
// A browser that connects and then says nothing must not hold a server thread for long.
constexpr auto kHeaderWait = std::chrono::seconds(10);
std::atomic<int64_t> g_waitForTest{0};

std::chrono::milliseconds browserWait() {
  int64_t ms = g_waitForTest.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kBrowserWait;
}

struct answer {
  std::string code;
  std::string err;
};

// The one-place queue between the listener and the waiting sign-in: the first answer stays,
// later ones are dropped, and nobody ever blocks on it.
struct answerQueue {
  std::mutex mu;
  std::optional<answer> held;

  void offer(answer a) {
    std::lock_guard lk(mu);
    if (!held) held = std::move(a);
  }
  std::optional<answer> take() {
    std::lock_guard lk(mu);
    return std::exchange(held, std::nullopt);
  }
};

struct tokenAnswer {
  std::string token;
  std::string name;
};
base::Status FromJSON(const base::Json& j, tokenAnswer& t) {
  TRY(base::Get(j, "token", t.token));
  return base::Get(j, "name", t.name);
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs the loopback server on its own thread; stopping it (on destruction) also closes the
// listening socket, so a late browser redirect finds nobody.
class loopbackServer {
 public:
  loopbackServer() { srv_.set_read_timeout(kHeaderWait); }
  ~loopbackServer() { stop(); }

  httplib::Server& srv() { return srv_; }

  // The chosen port, or -1.
  int bind() { return srv_.bind_to_any_port("127.0.0.1"); }

  void start() {
    th_ = std::thread([this] {
      srv_.listen_after_bind();
      ended_ = true;
    });
    // httplib's stop() does nothing before the loop runs, so wait until it does.
    while (!srv_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (!th_.joinable()) return;
    srv_.stop();
    th_.join();
  }

 private:
  httplib::Server srv_;
  std::thread th_;
  std::atomic<bool> ended_{false};
};

}  // namespace

void setSignInWaitForTest(std::chrono::milliseconds d) { g_waitForTest = d.count(); }

base::Result<std::string> randomURLSafe(size_t n) {
  return pkce::EncodeBase64URL(TRY(platform::RandomBytes(n)));
}

std::string DeviceName() { return platform::HostName(); }

base::Status openURL(const std::string& url) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://"))
    return base::Fail("not a web address");
  if (!platform::OpenWithDefault(url)) return base::Fail("no browser to open " + url);
  return {};
}

std::string callbackPage(const std::string& lang, bool signedIn) {
  bool en = lang == "en";
  std::string msg;
  if (en) {
    msg = signedIn ? "Signed in. You can close this tab and go back to the launcher."
                   : "Sign-in was cancelled. You can close this tab.";
  } else {
    msg = signedIn ? "تم تسجيل الدخول. يمكنك إغلاق هذه الصفحة والعودة إلى المشغّل."
                   : "أُلغي تسجيل الدخول. يمكنك إغلاق هذه الصفحة.";
  }
  return "<!doctype html>\n<html lang=\"" + escapeHTML(lang.empty() ? "ar" : lang) + "\" dir=\"" +
         (en ? "ltr" : "rtl") +
         "\">\n<meta charset=\"utf-8\">\n<title>Zorva RO</title>\n"
         "<body style=\"font:16px/1.6 "
         "Tahoma,sans-serif;background:#fbf6ec;color:#2f1a06;display:grid;"
         "place-items:center;min-height:90vh;margin:0\">\n"
         "<p style=\"max-width:28rem;padding:1.5rem 2rem;background:#fff;border:1px solid #e7d9bf;"
         "border-top:4px solid #f08e21;border-radius:6px\">" +
         escapeHTML(msg) + "</p>\n</body>\n</html>\n";
}

std::vector<std::string> GameArgs(const std::string& ticket, const std::string& user) {
  return {"-t:" + ticket, user, "1", "zorva"};
}

base::Result<std::string> Client::SignIn(const base::Context& ctx,
                                         const SignInOptions& opts) const {
  const std::string verifier = TRY(randomURLSafe(32));
  const std::string state = TRY(randomURLSafe(16));

  loopbackServer server;
  int port = server.bind();
  if (port <= 0) return base::Fail("cannot listen for the browser: listen tcp 127.0.0.1:0: failed");
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  auto queue = std::make_shared<answerQueue>();
  auto [waitCtx, stopWaiting] = base::WithTimeout(ctx, browserWait());
  auto [answeredCtx, answered] = base::WithCancel(waitCtx);
  struct Release {
    base::CancelFunc a, b;
    ~Release() {
      a();
      b();
    }
  } release{answered, stopWaiting};

  const std::string lang = opts.Lang;
  server.srv().set_pre_routing_handler(
      [queue, state, lang, answered = answered](const httplib::Request& q, httplib::Response& r) {
        if (q.path != "/callback" || !q.has_param("state") || q.get_param_value("state") != state) {
          r.status = 404;
          r.set_content("404 page not found", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        answer a{q.get_param_value("code"), q.get_param_value("error")};
        if (a.code.empty() && a.err.empty()) a.err = "invalid_request";
        r.status = 200;
        r.set_content(callbackPage(lang, a.err.empty()), "text/html; charset=utf-8");
        queue->offer(std::move(a));
        answered();
        return httplib::Server::HandlerResponse::Handled;
      });
  server.start();

  Form query{{"code_challenge", pkce::Challenge(verifier)},
             {"code_challenge_method", "S256"},
             {"device", opts.Device},
             {"redirect_uri", redirect},
             {"state", state}};
  std::string url =
      cfg.Site + (opts.Lang == "en" ? "en/" : "") + "launcher/authorize?" + encodeForm(query);
  if (opts.Open) TRY_WRAP(opts.Open(url), "cannot open the browser");

  while (!answeredCtx.WaitFor(std::chrono::hours(1))) {
  }
  std::optional<answer> got = queue->take();
  // Cancellation and time-out come back as the context's own error, so the caller can tell
  // them apart by identity.
  if (!got) return base::Fail(waitCtx.Err().value_or(base::Error(base::ErrCanceled)));

  if (!got->err.empty()) {
    if (got->err == "access_denied") return base::Fail(ErrSignInCancelled);
    return base::Failf("the website refused the sign-in ({})", got->err);
  }

  Form exchange{{"code", got->code}, {"code_verifier", verifier}, {"redirect_uri", redirect}};
  base::Json j;
  TRY(siteRequest(ctx, "POST", "launcher/api/token", "", &exchange, &j));
  tokenAnswer t;
  TRY(decodeAnswer(j, t));
  if (t.token.empty()) return base::Fail("the website sent no token");
  TRY_WRAP(tokenStore()->Save(t.token), "cannot keep the sign-in");
  return t.name;
}

}  // namespace patcher
