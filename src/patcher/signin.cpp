#include "patcher/signin.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "patcher/internal.h"
#include "patcher/tokens.h"
#include "pkce/pkce.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "base/scope.h"

namespace patcher {
namespace {

// Connections served at the same time, each on its own thread. A local program that opens
// more only queues its own extra ones, each of which ends within the request wait.
constexpr size_t kMaxConnections = 128;
// How long a stopping listener still writes the answers it has accepted.
constexpr auto kDrainWait = std::chrono::seconds(2);

struct answer {
  std::string code;
  std::string err;
};

// The one-place queue between the listener and the waiting sign-in: the first answer stays,
// later ones are dropped, and nobody ever blocks on it.
struct AnswerQueue {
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

// Runs connections on threads that are started as connections come, up to a bound, so that a
// slow connection holds only its own thread and the browser's redirect is served at once.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Runs what is queued, then ends every thread.
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      idle_--;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// One connection of the listener. Every read waits only as long as is left of the time the
// whole request may take, so a client that sends a byte now and then cannot stretch it.
class BoundedStream final : public httplib::Stream {
 public:
  // A browser sends its request at once, so one that takes longer than requestWait to arrive,
  // however its bytes trickle in, is not the browser coming back.
  BoundedStream(::socket_t sock, std::chrono::milliseconds requestWait,
                const std::atomic<bool>& stopping)
      : sock_(static_cast<platform::SocketHandle>(sock)),
        requestWait_(requestWait),
        readBy_(base::Clock::now() + requestWait),
        stopping_(stopping) {}

  bool is_readable() const override {
    return wait(platform::SocketWait::kReadable, readBy_, /*endsAtStop=*/true);
  }
  // An answer the listener has accepted is still written once it begins to stop: the sign-in
  // returns as soon as the answer is handed over, and cutting the write then would show the
  // browser an empty reply instead of the page. A browser that does not read holds the stop
  // for kDrainWait at most.
  bool is_writable() const override {
    return wait(platform::SocketWait::kWritable, base::Clock::now() + requestWait_,
                /*endsAtStop=*/false);
  }
  ssize_t read(char* p, size_t n) override {
    if (!is_readable()) return -1;
    return platform::Receive(sock_, p, n);
  }
  ssize_t write(const char* p, size_t n) override {
    if (!is_writable()) return -1;
    return platform::Send(sock_, p, n);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::PeerAddress(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::LocalAddress(sock_, ip, port);
  }
  ::socket_t socket() const override { return static_cast<::socket_t>(sock_); }

 private:
  // Waits in short slices, so that stopping the listener ends the wait at once, or with
  // endsAtStop false, within kDrainWait of the stop.
  bool wait(platform::SocketWait what, base::Clock::time_point by, bool endsAtStop) const {
    for (;;) {
      const auto now = base::Clock::now();
      if (stopping_) {
        if (endsAtStop) return false;
        if (!drainBy_) drainBy_ = now + kDrainWait;
        by = std::min(by, *drainBy_);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - now);
      if (left.count() <= 0) return false;
      int r =
          platform::WaitSocket(sock_, what, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r > 0) return true;
      if (r < 0) return false;
    }
  }

  const platform::SocketHandle sock_;
  const std::chrono::milliseconds requestWait_;
  const base::Clock::time_point readBy_;
  const std::atomic<bool>& stopping_;
  mutable std::optional<base::Clock::time_point> drainBy_;
};

// The loopback listener: one request per connection, read within requestWait from the moment
// it is accepted, each connection on its own thread.
class CallbackServer final : public httplib::Server {
 public:
  explicit CallbackServer(std::chrono::milliseconds requestWait) : requestWait_(requestWait) {
    new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  }
  // Makes every connection's waits end; set before stop().
  std::atomic<bool> stopping{false};

 private:
  bool process_and_close_socket(::socket_t sock) override {
    BoundedStream strm(sock, requestWait_, stopping);
    bool closed = false;
    bool ok = process_request(strm, /*close_connection=*/true, closed, nullptr);
    platform::ShutdownAndClose(static_cast<platform::SocketHandle>(sock));
    return ok;
  }

  const std::chrono::milliseconds requestWait_;
};

// Runs the loopback server on its own thread; stopping it (on destruction) also closes the
// listening socket, so a late browser redirect finds nobody.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::chrono::milliseconds requestWait) : srv_(requestWait) {}
  ~LoopbackServer() { stop(); }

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
    srv_.stopping = true;
    srv_.stop();
    th_.join();
  }

 private:
  CallbackServer srv_;
  std::thread th_;
  std::atomic<bool> ended_{false};
};

}  // namespace

namespace detail {

base::Result<std::string> randomURLSafe(size_t n) {
  return pkce::EncodeBase64URL(TRY(platform::RandomBytes(n)));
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

}  // namespace detail

std::string DeviceName() { return platform::HostName(); }

base::Status openURL(const std::string& url) {
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://"))
    return base::Fail("not a web address");
  if (!platform::OpenWithDefault(url)) return base::Fail("no browser to open " + url);
  return {};
}

base::Result<std::string> SignIn(const Client& c, const base::Context& ctx,
                                 const SignInOptions& opts) {
  const std::string verifier = TRY(detail::randomURLSafe(32));
  const std::string state = TRY(detail::randomURLSafe(16));

  LoopbackServer server(opts.RequestWait);
  int port = server.bind();
  if (port <= 0) return base::Fail("cannot listen for the browser: listen tcp 127.0.0.1:0: failed");
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  auto queue = std::make_shared<AnswerQueue>();
  auto [waitCtx, stopWaiting] = base::WithTimeout(ctx, opts.Wait);
  auto [answeredCtx, answered] = base::WithCancel(waitCtx);
  base::ScopeExit release{[answered, stopWaiting] {
    answered();
    stopWaiting();
  }};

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
        r.set_content(detail::callbackPage(lang, a.err.empty()), "text/html; charset=utf-8");
        queue->offer(std::move(a));
        answered();
        return httplib::Server::HandlerResponse::Handled;
      });
  server.start();

  detail::Form query{{"code_challenge", pkce::Challenge(verifier)},
             {"code_challenge_method", "S256"},
             {"device", opts.Device},
             {"redirect_uri", redirect},
             {"state", state}};
  std::string url = c.Config().Site + (opts.Lang == "en" ? "en/" : "") + "launcher/authorize?" +
                    detail::encodeForm(query);
  if (opts.Open) TRY_WRAP(opts.Open(url), "cannot open the browser");

  while (!answeredCtx.WaitFor(std::chrono::hours(1))) {
  }
  std::optional<answer> got = queue->take();
  // Cancellation and time-out come back with the context's identity, so the caller can tell
  // them apart. The sign-in's own wait running out is the one the player meets, and the
  // scope's bare words would not tell them what happened.
  if (!got) {
    if (ctx.Err()) return base::Fail(*ctx.Err());
    auto why = waitCtx.Err().value_or(base::Error(base::ErrCanceled));
    if (base::Is(why, base::ErrDeadline))
      return base::Fail(base::Error(
          "sign-in timed out: the browser did not come back to the launcher", base::ErrDeadline));
    return base::Fail(why);
  }

  if (!got->err.empty()) {
    if (got->err == "access_denied") return base::Fail(ErrSignInCancelled);
    return base::Failf("the website refused the sign-in ({})", got->err);
  }

  detail::Form exchange{{"code", got->code}, {"code_verifier", verifier}, {"redirect_uri", redirect}};
  base::Json j;
  TRY(detail::siteRequest(c, ctx, "POST", "launcher/api/token", "", &exchange, &j));
  tokenAnswer t;
  TRY(base::DecodeValue(j, t));
  if (t.token.empty()) return base::Fail("the website sent no token");
  TRY_WRAP(c.Tokens()->Save(t.token), "cannot keep the sign-in");
  return t.name;
}

}  // namespace patcher
