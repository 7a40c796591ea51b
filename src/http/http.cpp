#include "http/http.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace http {

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items.begin(), items.end(),
                     [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  items.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  items.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
}

base::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  if (contentLength > 0 && (limit == 0 || static_cast<size_t>(contentLength) <= limit)) {
    out.reserve(static_cast<size_t>(contentLength));
  }
  TRY(ReadBody(*this, 65536, [&](std::string_view piece) -> base::Result<Next> {
    out.append(piece);
    if (limit != 0 && out.size() > limit)
      return base::Failf("response body exceeds {} bytes", limit);
    return Next::kMore;
  }));
  return out;
}

StallTimer::StallTimer(base::Context requestScope, std::chrono::milliseconds period)
    : scope_(std::move(requestScope)), period_(period) {
  Restart();
}

void StallTimer::Restart() const { scope_.SetDeadline(base::Clock::now() + period_); }

base::Status ReadBody(Response& resp, size_t piece, const BodySink& sink, const StallTimer* stall) {
  auto buf = std::make_unique_for_overwrite<char[]>(piece);
  for (;;) {
    const size_t n = TRY(resp.Read(buf.get(), piece));
    if (n == 0) return {};
    if (stall) stall->Restart();
    if (TRY(sink(std::string_view(buf.get(), n))) == Next::kStop) return {};
  }
}

std::string MethodWord(std::string_view method) {
  std::string w = base::ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string Seconds(std::chrono::milliseconds d) {
  const int64_t tenths = (d.count() + 50) / 100;
  if (tenths >= 1200) return fmt::format("{} min", (tenths + 599) / 600);
  if (tenths % 10 == 0) return fmt::format("{} s", tenths / 10);
  return fmt::format("{}.{} s", tenths / 10, tenths % 10);
}

namespace {

std::once_flag g_curlInit;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// Bodies are handed to the caller through this buffer; past this size the transfer pauses, so
// a slow reader never makes the launcher hold more than about one buffer per download.
constexpr size_t kMaxPending = 1 << 20;
// An answer closed before its end (an error page, a 401 before the clock retry) can still leave
// its connection reusable when the rest is already on its way; more than this is not waited for.
constexpr size_t kMaxDrain = 64 << 10;
// Idle handles kept per transport: one per thread that makes requests at the same time is
// enough (the connections of a ranged download, at most 8, or the window's state requests
// beside a patch run).
constexpr size_t kMaxIdle = 8;

// The connections of one transport. Each idle multi handle keeps the connections its last
// transfers left open (libcurl's connection cache lives in the multi handle), and a request
// takes the one used most recently, so the requests of a run follow each other on one warm
// connection. A request made while another is in flight takes another handle and so another
// connection: a connection is never shared by two threads. DNS answers and TLS sessions are
// shared by all handles through the share object, under its locks.
//
// Take and Give may be called from any thread; a taken handle belongs to one response.
class Pool {
 public:
  Pool() {
    share_.reset(curl_share_init());
    if (!share_) return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Connections close before the share that holds their TLS sessions goes.
    idle_.clear();
    share_.reset();
  }

  CURLSH* share() const { return share_.get(); }

  MultiPtr Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        MultiPtr m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    return MultiPtr(curl_multi_init());
  }

  // Takes back a handle whose transfer ended cleanly.
  void Give(MultiPtr m) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(m));
    // else m closes its connections as it goes
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::mutex locks_[kLocks];
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::mutex mu_;
  std::vector<MultiPtr> idle_;  // most recently used last
};

// Sizes in the words of the launcher's progress lines: "512 B", "40 KB", "4.5 MB", "1.20 GB".
std::string sizeText(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024);
}

// "host" or "host:port" as the URL writes it.
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  std::string out;
  for (CURLUPart part : {CURLUPART_HOST, CURLUPART_PORT}) {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, 0) == CURLUE_OK && s != nullptr) {
      out += (part == CURLUPART_PORT ? ":" : "") + std::string(s);
      curl_free(s);
    }
  }
  return out;
}

// Why a certificate was refused, in a few words, from the TLS library's text: OpenSSL's
// "SSL certificate problem: self-signed certificate" or Schannel's "SEC_E_UNTRUSTED_ROOT".
std::string certificateProblem(std::string_view detail, const std::string& host) {
  const std::string d = base::ToLower(detail);
  auto has = [&](std::string_view w) { return d.find(w) != std::string::npos; };
  if (has("self-signed") || has("self signed")) return "self-signed";
  if (has("expired")) return "expired";
  if (has("not yet valid")) return "not yet valid";
  if (has("revoked")) return "revoked";
  if (has("subject name") || has("cn_no_match") || has("does not match"))
    return "made out for another name than " + host;
  if (has("local issuer") || has("untrusted_root") || has("unknown ca") ||
      has("issuer certificate"))
    return "issued by an authority this computer does not know; the chain may be incomplete";
  return "rejected by this computer";
}

// Whether libcurl takes a proxy from the environment for some requests; the address it
// connects to is then the proxy's.
bool proxyInEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

class CurlResponse final : public Response {
 public:
  CurlResponse(const Request& req, const CurlOptions& opts, std::shared_ptr<Pool> pool)
      : ctx_(req.ctx),
        method_(req.method),
        reqURL_(req.url),
        name_(opts.serverName),
        headerTimeout_(opts.responseHeaderTimeout),
        pool_(std::move(pool)) {}
  ~CurlResponse() override { Close(); }

  base::Status Start(const Request& req, const std::string& userAgent) {
    easy_.reset(curl_easy_init());
    multi_ = pool_->Take();
    if (!easy_ || !multi_) return base::Fail(base::Error("cannot initialise libcurl"));
    CURL* e = easy_.get();
    if (pool_->share() != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.refuseLocal && !proxyInEnvironment()) {
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlResponse::onConnected);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    }
    if (!userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
    // CURLOPT_ACCEPT_ENCODING stays unset, so no Accept-Encoding is sent and servers send the
    // bytes as stored: downloads count raw bytes against Content-Length and the manifest's size.
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers.items) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl adds "Expect: 100-continue" to larger bodies; the servers here never need it.
    list = curl_slist_append(list, "Expect:");
    // libcurl also labels every POST as a form; a POST without a body carries no content type.
    if (req.body.empty() && !req.headers.Has("Content-Type"))
      list = curl_slist_append(list, "Content-Type:");
    headerList_.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK)
      return base::Fail(base::Error("cannot start the transfer"));
    added_ = true;
    started_ = base::Clock::now();
    if (auto d = ctx_.Deadline())
      limit_ = std::chrono::duration_cast<std::chrono::milliseconds>(*d - started_);

    // Drive the transfer until the headers are complete or it ends.
    while (!headersDone_ && !finished_) {
      TRY(step());
      if (headerTimeout_.count() > 0 && !headersDone_ &&
          base::Clock::now() - started_ > headerTimeout_) {
        return base::Fail(base::Error(
            fmt::format("{} did not answer within {}", name_, Seconds(headerTimeout_))));
      }
    }
    if (finished_ && result_ != CURLE_OK && !headersDone_) return base::Fail(curlError());
    if (!headersDone_)
      return base::Fail(base::Error(name_ + " closed the connection without answering"));
    url = reqURL_;
    if (char* ip = nullptr; curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
      remoteIP = ip;
    if (status == 206) rangeFrom(headers.Get("Content-Range"));
    curl_off_t cl = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
      contentLength = cl;
    }
    return {};
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return 0;
    while (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (finished_) {
        if (result_ != CURLE_OK) return base::Fail(curlError());
        return 0;
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        if (pos_ < pending_.size()) break;
      }
      TRY(step());
    }
    size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    delivered_ += static_cast<int64_t>(k);
    return k;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (added_ && !finished_ && headersDone_ && !abortErr_) drainRest();
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    added_ = false;
    easy_.reset();
    // Only a transfer that ran to its end leaves its connection in a known state; any other
    // end (an error, a body cut off or abandoned) takes the handle's connections with it, so
    // the next request never meets a half-read answer.
    if (multi_ && finished_ && result_ == CURLE_OK) {
      pool_->Give(std::move(multi_));
    }
    multi_.reset();
    headerList_.reset();
    pending_.clear();
    pending_.shrink_to_fit();
  }

 private:
  // "bytes 100-999/1000": where this answer starts in the whole file, and the file's length.
  void rangeFrom(std::string_view contentRange) {
    if (!base::HasPrefix(contentRange, "bytes ")) return;
    contentRange.remove_prefix(6);
    const size_t dash = contentRange.find('-'), slash = contentRange.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
    long long from = 0, total = 0;
    if (base::ParseInt64(contentRange.substr(0, dash), from) &&
        base::ParseInt64(contentRange.substr(slash + 1), total) && from >= 0 && total > from) {
      offset_ = from;
      total_ = total;
    }
  }

  // Why the request ended, in words a player can act on; the cause's identity (deadline,
  // cancellation) is kept.
  base::Error abortError(const base::Error& why) const {
    // Only the scope's own deadline; a cause given to the scope speaks for itself.
    if (why.Id() != &base::ErrDeadline || why.Message() != base::ErrDeadline.text) return why;
    if (headersDone_)
      return base::Error(name_ + " did not send the whole answer in time", base::ErrDeadline);
    if (limit_.count() <= 0)
      return base::Error(name_ + " did not answer in time", base::ErrDeadline);
    // The scope was made a moment before the request started: round the time left up to the
    // limit the caller set (whole seconds, tenths below one).
    const int64_t step = limit_.count() >= 1000 ? 1000 : 100;
    const std::chrono::milliseconds limit((limit_.count() + step - 1) / step * step);
    return base::Error(fmt::format("{} did not answer within {}", name_, Seconds(limit)),
                       base::ErrDeadline);
  }

  // Whether the last connection attempt met a refusal (nothing listens at that port), on POSIX
  // or Winsock numbering.
  bool refused() const {
    long err = 0;
    if (!easy_ || curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &err) != CURLE_OK) return false;
    return err == ECONNREFUSED || err == 10061;  // WSAECONNREFUSED
  }

  // libcurl's result in plain words with the cause; its own texts ("Protocol \"file\" not
  // supported") mean little to a player.
  base::Error curlError() const {
    if (abortErr_) return *abortErr_;
    if (!localRefused_.empty())
      return base::Error(fmt::format(
          "{} sent the launcher on to {} ({}), an address of this computer or its local network; "
          "not followed",
          name_, hostOf(reqURL_), localRefused_));
    const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
    const std::string host = hostOf(reqURL_);
    auto has = [&](std::string_view w) {
      return base::ToLower(detail).find(w) != std::string::npos;
    };
    switch (result_) {
      case CURLE_UNSUPPORTED_PROTOCOL:
        return base::Error(
            fmt::format("{} is not an http:// or https:// address", base::Quote(reqURL_)));
      case CURLE_URL_MALFORMAT:
        return base::Error(fmt::format("{} is not a valid web address", base::Quote(reqURL_)));
      case CURLE_COULDNT_RESOLVE_PROXY:
        return base::Error("the proxy server was not found; check the proxy settings");
      case CURLE_COULDNT_RESOLVE_HOST:
        return base::Error(fmt::format(
            "the name {} was not found; check the address and your internet connection", host));
      case CURLE_COULDNT_CONNECT:
        if (refused())
          return base::Error(fmt::format("{} refused the connection ({})", name_, host));
        return base::Error(
            fmt::format("cannot connect to {} ({}); check your internet connection", name_, host));
      case CURLE_OPERATION_TIMEDOUT:
        return base::Error(name_ + " did not answer in time", base::ErrDeadline);
      case CURLE_PEER_FAILED_VERIFICATION:
        return base::Error(fmt::format("the server's certificate is not trusted ({})",
                                       certificateProblem(detail, host)));
      case CURLE_SSL_CONNECT_ERROR:
        if (has("untrusted") || has("certificate"))
          return base::Error(fmt::format("the server's certificate is not trusted ({})",
                                         certificateProblem(detail, host)));
        return base::Error(fmt::format(
            "the secure connection to {} could not be set up; the server may not speak HTTPS there",
            host));
      case CURLE_GOT_NOTHING:
        return base::Error(name_ + " closed the connection without answering");
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        if (headersDone_) {
          const int64_t got = offset_ + delivered_;
          const int64_t of = total_ > 0 ? total_ : contentLength >= 0 ? contentLength : -1;
          if (of > 0)
            return base::Error(fmt::format("the connection was closed after {} of {}",
                                           sizeText(got), sizeText(of)),
                               ErrCutShort);
          return base::Error(fmt::format("the connection was closed after {}", sizeText(got)),
                             ErrCutShort);
        }
        return base::Error(fmt::format("the connection to {} was broken", name_));
      case CURLE_SEND_ERROR:
        return base::Error(fmt::format("the connection to {} was broken", name_));
      case CURLE_WEIRD_SERVER_REPLY:
        return base::Error(name_ + " sent an answer that is not HTTP");
      default:
        return base::Error(fmt::format("network error: {}", base::ToLower(detail)));
    }
  }

  // Collects the transfer's completion, if it has come.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  // Takes what the server has already sent of a body nobody will read, without waiting for
  // more, so that a short answer closed early can still hand its connection on.
  void drainRest() {
    draining_ = true;
    pending_.clear();
    pos_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    for (int round = 0; round < 8 && !finished_ && !drainOver_; round++) {
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
      collect();
      if (finished_) break;
      int numfds = 0;
      if (curl_multi_wait(multi_.get(), nullptr, 0, 0, &numfds) != CURLM_OK || numfds == 0) break;
    }
  }

  // One round of the transfer: perform, collect completion, wait for the socket a little.
  base::Status step() {
    if (auto err = ctx_.Err()) {
      abortErr_ = abortError(*err);
      return base::Fail(*abortErr_);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return base::Fail(base::Error(curl_multi_strerror(mc)));
    collect();
    if (finished_ || pos_ < pending_.size() || paused_) return {};
    // Short poll slices keep cancellation and stall deadlines responsive.
    int numfds = 0;
    mc = curl_multi_poll(multi_.get(), nullptr, 0, 50, &numfds);
    if (mc != CURLM_OK) return base::Fail(base::Error(curl_multi_strerror(mc)));
    if (auto err = ctx_.Err()) {
      abortErr_ = abortError(*err);
      return base::Fail(*abortErr_);
    }
    return {};
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<CurlResponse*>(self_);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::HasPrefix(line, "HTTP/")) {
      // A new status line: interim (1xx) answers and proxy CONNECT answers come first.
      self->headers.items.clear();
      self->inHeaderPhase_ = true;
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      self->statusText = std::string(base::TrimSpace(rest));
      long long code = 0;
      base::ParseInt64(rest.substr(0, 3), code);
      self->status = static_cast<int>(code);
      // Servers may omit the reason phrase; give the usual one so messages read "404 Not Found".
      if (self->statusText.size() == 3) self->statusText += reasonFor(self->status);
      return size * n;
    }
    if (line.empty()) {
      if (self->status >= 200 || self->status == 0) {
        self->headersDone_ = true;
        self->inHeaderPhase_ = false;
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                        std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static std::string reasonFor(int code) {
    switch (code) {
      case 200:
        return " OK";
      case 206:
        return " Partial Content";
      case 301:
        return " Moved Permanently";
      case 302:
        return " Found";
      case 304:
        return " Not Modified";
      case 400:
        return " Bad Request";
      case 401:
        return " Unauthorized";
      case 403:
        return " Forbidden";
      case 404:
        return " Not Found";
      case 416:
        return " Requested Range Not Satisfiable";
      case 500:
        return " Internal Server Error";
      case 502:
        return " Bad Gateway";
      case 503:
        return " Service Unavailable";
      default:
        return "";
    }
  }

  // Called once the connection stands, before the request goes out on it.
  static int onConnected(void* self_, char* remoteIP, char*, int, int) {
    auto* self = static_cast<CurlResponse*>(self_);
    if (remoteIP != nullptr && IsLocalAddress(remoteIP)) {
      self->localRefused_ = remoteIP;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t onData(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<CurlResponse*>(self_);
    size_t len = size * n;
    if (self->draining_) {
      self->drained_ += len;
      if (self->drained_ <= kMaxDrain) return len;
      // A body that is long past the bound is cut here: one perform may read megabytes that sit
      // in the socket buffer, and the connection goes with the handle either way.
      self->drainOver_ = true;
      return 0;
    }
    if (self->pending_.size() - self->pos_ >= kMaxPending) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos_ > 0 && self->pos_ == self->pending_.size()) {
      self->pending_.clear();
      self->pos_ = 0;
    }
    self->pending_.append(data, len);
    return len;
  }

  base::Context ctx_;
  std::string method_, reqURL_, name_;
  std::chrono::milliseconds headerTimeout_;
  std::chrono::milliseconds limit_{0};  // the scope's time left when the request started
  int64_t delivered_ = 0;               // body bytes handed to the reader
  int64_t offset_ = 0, total_ = -1;     // from a 206's Content-Range
  std::unique_ptr<CURL, CurlDeleter> easy_;
  std::shared_ptr<Pool> pool_;
  MultiPtr multi_;
  std::unique_ptr<curl_slist, SlistDeleter> headerList_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string pending_;
  size_t pos_ = 0;
  bool added_ = false, headersDone_ = false, inHeaderPhase_ = false, finished_ = false;
  bool paused_ = false, closed_ = false, draining_ = false, drainOver_ = false;
  size_t drained_ = 0;
  CURLcode result_ = CURLE_OK;
  std::optional<base::Error> abortErr_;
  std::string localRefused_;  // the local address a refuseLocal request met
  base::Clock::time_point started_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions o) : opts_(o) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    pool_ = std::make_shared<Pool>();
  }
  base::Result<std::unique_ptr<Response>> RoundTrip(const Request& req) override {
    auto resp = std::make_unique<CurlResponse>(req, opts_, pool_);
    TRY(resp->Start(req, opts_.userAgent));
    return std::unique_ptr<Response>(std::move(resp));
  }

 private:
  CurlOptions opts_;
  std::shared_ptr<Pool> pool_;  // responses hold it too, so it outlives a dropped transport
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) {
  return std::make_shared<CurlTransport>(opts);
}

base::Result<URLParts> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  }
  URLParts p;
  auto get = [&](CURLUPart part, std::string& out) {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, 0) == CURLUE_OK && s != nullptr) {
      out = s;
      curl_free(s);
    }
  };
  get(CURLUPART_SCHEME, p.scheme);
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  get(CURLUPART_PATH, p.path);
  get(CURLUPART_QUERY, p.query);
  return p;
}

base::Result<std::string> ResolveURL(const std::string& from, const std::string& ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0); rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(from), curl_url_strerror(rc));
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(ref), curl_url_strerror(rc));
  }
  char* s = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &s, 0) != CURLUE_OK || s == nullptr) {
    return base::Failf("parse {}: cannot resolve", base::Quote(ref));
  }
  std::string out = s;
  curl_free(s);
  return out;
}

namespace {

// "scheme://host:port" in lower case with the scheme's default port filled in, or empty for a
// URL that does not parse (which then counts as another origin).
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, CURLU_DEFAULT_PORT) != CURLUE_OK || s == nullptr) return "";
    out += base::ToLower(s);
    out += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(s);
  }
  return out;
}

}  // namespace

bool IsLocalAddress(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  unsigned char v6[16];
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) {
    return v4[0] == 127 || (v4[0] == 169 && v4[1] == 254) ||
           (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
  }
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) {
    return v6[12] == 127 || (v6[12] == 169 && v6[13] == 254) ||
           (v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 0);
  }
  bool zeroHead = std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; });
  if (zeroHead && (v6[15] == 1 || v6[15] == 0)) return true;  // ::1 and ::
  return v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;             // fe80::/10
}

base::Result<std::unique_ptr<Response>> Client::Do(Request req) const {
  const std::string origin = originOf(req.url);
  // Under kPublic, whether the first request went to this machine or its link: only then may
  // the hops after it go there too.
  bool local = false;
  for (int hop = 0;; hop++) {
    if (hop > 0 && redirects_ == Redirects::kPublic && !local) {
      auto next = ParseURL(req.url);
      const std::string scheme = next ? base::ToLower(next->scheme) : "";
      if (!next || (scheme != "http" && scheme != "https"))
        return base::Failf("a redirect to {} is not followed: not an http:// or https:// address",
                           base::Quote(req.url));
      if (IsLocalAddress(next->host))
        return base::Failf(
            "a redirect to {} is not followed: an address of this computer or its local network",
            next->host);
      req.refuseLocal = true;
    }
    auto resp = TRY(transport_->RoundTrip(req));
    if (hop == 0 && redirects_ == Redirects::kPublic) {
      auto first = ParseURL(req.url);
      local = (first && IsLocalAddress(first->host)) ||
              (!resp->remoteIP.empty() && IsLocalAddress(resp->remoteIP) && !proxyInEnvironment());
    }
    int s = resp->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string loc = resp->headers.Get("Location");
    if (!redirect || loc.empty()) return resp;
    if (hop >= 10) {
      resp->Close();
      return base::Failf("the server redirected {} more than 10 times", base::Quote(req.url));
    }
    resp->Close();
    auto resolved = ResolveURL(req.url, loc);
    // A build of libcurl that speaks only http(s) cannot even parse another scheme: for a
    // mirror that is the same refusal as the check above, and should read the same.
    if (!resolved && redirects_ == Redirects::kPublic && !local)
      return base::Failf("a redirect to {} is not followed: {}", base::Quote(loc),
                         resolved.error().Message());
    std::string next = TRY(std::move(resolved));
    if (s == 303 || ((s == 301 || s == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // Credentials belong to the server they were meant for: once a redirect leaves its scheme,
    // host or port, the rest of the chain goes without them, as browsers and curl do.
    if (origin.empty() || originOf(next) != origin) {
      req.headers.Del("Authorization");
      req.crossOrigin = true;
    }
    req.url = std::move(next);
  }
}

base::Result<std::unique_ptr<Response>> Client::Get(const base::Context& ctx,
                                                    const std::string& url) const {
  Request req;
  req.url = url;
  req.ctx = ctx;
  return Do(std::move(req));
}

}  // namespace http
