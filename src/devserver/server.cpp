/*
 * Serves a folder under /patch/ and a small sign-in site under /launcher/ on a loopback address,
 * and misbehaves as Options ask. ParseArgs fills the Options; a Server is then built, bound and
 * run, and Run blocks until Stop or a staged death closes the listener. A request first meets the
 * pre-routing handler, then its route; servePatch streams files through a provider that cuts,
 * slows or corrupts them. Sign-in leads from authorize, which issues a code, to token, which
 * exchanges it once, and bearer checks the result. Handlers run on several threads and share
 * codes, tokens, counters and the log under mu_.
 */
#include "devserver/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "http/http.h"
#include "base/flags.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "base/time.h"
#include "patchauth/patchauth.h"

namespace devserver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int64_t kCodeLifetime = 600;  // seconds a sign-in code stays exchangeable
// The most that one provider call reads and writes. Between pieces the provider gets to look at
// the stop flags, the pace and the cut again.
constexpr size_t kPiece = 64 * 1024;

// Collects bits in acc and emits a character for each six; old bits shifted out of the 32 have
// been emitted already. No padding is added. The single byte 0xFF gives 63, "_", and leaves two
// bits, which are filled up to 48, "w". 32 bytes are 256 bits: 42 full characters and one for the
// last four bits, so 43.
std::string base64url(const unsigned char* p, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Random bytes as base64url; an empty text only if the random source fails, which callers
// treat as a server error.
std::string randomToken(size_t bytes) {
  // 32 bytes make a text of 43 characters, 24 bytes one of 32.
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return "";
  return base64url(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The S256 transformation of RFC 7636: the SHA-256 digest of the verifier in base64url. A digest
// has 32 bytes, so the result has 43 characters, the length authorize asks of a challenge.
std::string s256(const std::string& verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return base64url(md, len);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the lengths have to be compared first.
bool equalSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool validVerifier(const std::string& v) {
  if (v.size() < 43 || v.size() > 128) return false;
  // unsigned char, because isalnum is undefined for negative values, which a plain char above 127
  // may have.
  for (unsigned char c : v) {
    if (!(isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return true;
}

std::string queryEscape(const std::string& s) { return base::PercentEncode(s); }

// The sign-in code travels through the browser, so it may only go back to this machine.
bool loopbackRedirect(const std::string& uri) {
  // authorize appends its answer to the end of this text. Behind a "#" the code would become part
  // of the fragment, which a browser does not send.
  if (uri.find('#') != std::string::npos) return false;
  auto u = http::ParseURL(uri);
  if (!u || u->scheme != "http") return false;
  // The whole host is compared, so a name that merely begins with "localhost" is refused. An IPv6
  // host is expected in its brackets.
  return u->host == "127.0.0.1" || u->host == "localhost" || u->host == "[::1]";
}

// A name is served only as the launcher's name rule reads it; one the rule would rewrite first
// (backslashes, surrounding white space, a leading "./") is refused rather than guessed at.
bool safeRelative(const std::string& rel) {
  // "files/a.grf" reads back as itself and passes; "./files/a.grf" reads back without its "./",
  // differs from rel and fails.
  auto name = base::RelPath::Parse(rel);
  return name && name->str() == rel;
}

void jsonAnswer(httplib::Response& res, int status, const Json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void jsonError(httplib::Response& res, int status, const std::string& err) {
  jsonAnswer(res, status, Json{{"error", err}});
}

}  // namespace

// Has to be kept in step with the flags ParseArgs registers. The defaults named here are not set
// there but come with Options and Command, so a changed default needs a change in this text too.
const char kUsage[] =
    "usage: devserver -root <folder> [options]\n"
    "\n"
    "Serves <folder> as the patch server under /patch/ and a development web site under\n"
    "/launcher/, on a loopback address only.\n"
    "\n"
    "  -root <folder>      folder holding manifest.json, news.json, status.json and files/\n"
    "  -addr <host:port>   listen address (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  -key-file <file>    the build's signing key (64 hex characters) read from a file\n"
    "  -key <hex>          the key on the command line (visible to other users; prefer\n"
    "                      -key-file or the environment variable ZORVA_SIGNING_KEY)\n"
    "                      without a key, requests are not checked\n"
    "  -tolerance <s>      accepted clock difference of signed requests (default 30)\n"
    "  -skew <s>           run this server's clock ahead (or behind, negative) by s seconds\n"
    "  -rate <bytes/s>     throttle each files/ download (suffix k or m for KiB, MiB)\n"
    "  -cut <bytes>        drop the connection after that many bytes of a files/ download\n"
    "  -cut-times <n>      cut the first n downloads of each file (default 1; 0: all)\n"
    "  -deny               the authorize page declines the sign-in (access_denied)\n"
    "  -blocked            ticket requests answer 403 (the account may not play)\n"
    "  -blocked-error TEXT the `error` text of that 403\n"
    "  -user <name>        user name in tickets (default player)\n"
    "  -name <text>        account display name (default \"Test Player\")\n"
    "\n"
    "Misbehaviour, for tests of the launcher against careless or hostile servers (<path> is\n"
    "under /patch/, such as files/p0001.grf or manifest.json):\n"
    "  -endless <path>          its body never ends and has no announced length\n"
    "  -oversize <path>=<n>     its body is n bytes (suffix k or m): the file, then filler\n"
    "  -redirect <path>=<url>   a request for <path> (the whole path, such as\n"
    "                           /launcher/api/ticket) is answered 307 to <url>\n"
    "  -hold <path>=<file>      a request for <path> is answered once <file> exists; the\n"
    "                           log says when the request arrives\n"
    "  -refuse-ranges      every Range request of a files/ download is answered 416\n"
    "  -busy <status>      every /patch/ request is answered 429 or 503 (overloaded)\n"
    "  -retry-after <text> the Retry-After header of those answers\n"
    "  -idle-close         a connection is closed as soon as it falls idle after an answer\n"
    "  -log-connections    log a line for each new connection\n"
    "  -log-credentials    log lines say whether Authorization or X-Zorva-Sig came along\n"
    "  -log-ranges         log lines give the request's Range header, or [no Range]\n"
    "\n"
    "A slow or broken mirror (all but -silent act on files/ downloads only):\n"
    "  -trickle <ms>            send the body one byte every <ms> milliseconds\n"
    "  -silent                  accept connections, read requests, never answer\n"
    "  -slow-half <bytes/s>     past the middle of the file, send at most this fast\n"
    "  -ignore-ranges           answer a Range request with 200 and the whole file\n"
    "  -corrupt <offset>        an answer that holds this byte of the file has it flipped\n"
    "  -corrupt-times <n>       ...in the first n such answers of each file (default 1; 0: all)\n"
    "  -die-after <n>           after serving n whole downloads, stop listening and cut the\n"
    "                           answers in flight; the server then ends\n"
    "  -die-after-bytes <n>     the same once n body bytes of downloads are sent (suffix k, m)\n";

// An empty key fails here as well, so ParseArgs calls this for a non-empty key alone. Upper-case
// digits are refused, not converted.
base::Status ValidKey(const std::string& key) {
  if (key.size() != 64)
    return base::Failf("signing key must be 64 hexadecimal characters, got {}", key.size());
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return base::Fail("signing key must be lower-case hexadecimal");
    }
  }
  return {};
}

Server::Server(Options opts) : o_(std::move(opts)) {
  std::error_code ec;
  // With an error code, canonical returns an empty path instead of throwing; Bind reports the bad
  // folder later. The path is free of links, which the prefix comparison in servePatch depends on.
  rootCanon_ = fs::canonical(o_.root, ec).string();
  // Resolved too, so that servePatch recognises the key file by whatever link or spelling it is
  // asked for.
  if (!o_.keyFile.empty()) keyFileCanon_ = fs::canonical(o_.keyFile, ec).string();
  // Answers go out at once: with Nagle's wait against the client's delayed ACK, every other
  // request on a kept connection would stall for about 40 ms.
  srv_.set_tcp_nodelay(true);
  // As a production web server does, keep a connection for many requests (cpp-httplib's own
  // default closes it after five).
  srv_.set_keep_alive_max_count(1000);
  // With no time allowed between requests, a connection closes once its answer is out, and a
  // client that meant to reuse it finds it gone.
  if (o_.idleClose) srv_.set_keep_alive_timeout(0);
  routes();
}

// Stop may have been called before; haltListener lets the second call pass. A thread inside Run
// uses srv_, so its owner joins it before the server is destroyed.
Server::~Server() { Stop(); }

// The one clock for signatures and code lifetimes, so skew shifts both. With a skew of 60, a
// request stamped with the true time looks 60 seconds old and fails a tolerance of 30.
int64_t Server::Now() const { return (o_.clock ? o_.clock() : base::UnixNow()) + o_.skew; }

// Comes before Run and returns the port in use, which for port 0 is the one the system picked. The
// folder is checked first, so a wrong -root is reported without opening a port.
base::Result<int> Server::Bind(const std::string& host, int port) {
  if (rootCanon_.empty() || !fs::is_directory(rootCanon_)) {
    return base::Failf("root {}: not a folder", base::Quote(o_.root));
  }
  std::string h = host;
  // Names become plain addresses here, so "localhost" means IPv4 alone. Anything else, such as a
  // wildcard address, is refused below.
  if (h == "localhost") h = "127.0.0.1";
  if (h == "[::1]") h = "::1";
  if (h != "127.0.0.1" && h != "::1")
    return base::Failf("address {}: only loopback addresses are served", host);
  // The library reports a port from one call and a bool from the other; both are turned into a
  // port, with a negative number for failure.
  int got = port == 0 ? srv_.bind_to_any_port(h) : (srv_.bind_to_port(h, port) ? port : -1);
  if (got < 0) return base::Failf("cannot listen on {}:{}", host, port);
  return got;
}

void Server::Run() { srv_.listen_after_bind(); }

// The flag is set before the listener closes, because handlers that wait look at it and the server
// cannot end until they are done. The listener is closed only if it already runs, so a caller
// waits for Running() first.
void Server::Stop() {
  stopping_ = true;
  haltListener();
}

// cpp-httplib's stop closes the listening socket and must run once while it listens (a second
// call trips an assertion), and both Stop and a dying handler may get here.
void Server::haltListener() {
  {
    // The first caller claims the stop under the lock, but srv_.stop() runs after the lock is
    // released, since handlers still finishing take mu_ to log.
    std::lock_guard lock(mu_);
    if (halted_ || !srv_.is_running()) return;
    halted_ = true;
  }
  srv_.stop();
}

// The exchange lets one caller through, however many downloads reach the limit together. dead_ is
// set before the listener closes, so other answers in flight break off at their next piece. note
// and haltListener take mu_ themselves, so callers release it first.
void Server::die(const std::string& why) {
  if (dead_.exchange(true)) return;
  note(fmt::format("{} dies {}", base::LocalTimestamp(), why));
  haltListener();
}

// Sleeps in steps of at most 20 ms so that Stop is noticed soon: 50 ms become 20, 20 and 10. False
// means the server is stopping and the caller should give up; a time already past returns at once.
// dead_ is not looked at, so the last piece of a dying server still goes out.
bool Server::waitUntil(std::chrono::steady_clock::time_point due) const {
  for (auto now = std::chrono::steady_clock::now(); now < due;
       now = std::chrono::steady_clock::now()) {
    if (stopping_) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
  }
  return !stopping_;
}

void Server::routes() {
  // Runs ahead of every route, and its order matters: a silent server does not even check
  // signatures, and a redirected /patch/ path still has to be signed.
  srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (o_.logConnections) {
      bool fresh = false;
      {
        std::lock_guard lock(mu_);
        // A kept connection sends its later requests from the same address and port, so emplace
        // reports it as new just once. The lock ends before note, which takes mu_ itself.
        fresh = connections_.emplace(req.remote_addr, req.remote_port).second;
      }
      if (fresh) {
        note(fmt::format("{} connection from {}:{}", base::LocalTimestamp(), req.remote_addr,
                         req.remote_port));
      }
    }
    // Holds the handler's thread until the server goes down; the 503 is set only then, so that the
    // handler can return.
    if (o_.silent) {
      note(fmt::format("{} silent: {} {} is never answered", base::LocalTimestamp(), req.method,
                       req.target));
      while (live()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without a key, requests pass unchecked. The /launcher/ routes are not signed; they go by
    // bearer token.
    bool patch = req.path == "/patch" || base::HasPrefix(req.path, "/patch/");
    if (patch && !o_.key.empty()) {
      if (std::string why = checkSignature(req); !why.empty()) {
        res.status = 401;
        // The server's own time, skew included, lets a client see how far its clock is off.
        res.set_header("X-Zorva-Time", std::to_string(Now()));
        res.set_content(why + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Looks up the whole path, whereas hold, endless and oversize go by the path below /patch/.
    // 307 keeps method and body, so a redirected ticket request stays a POST.
    if (auto to = o_.redirect.find(req.path); to != o_.redirect.end()) {
      res.status = 307;
      res.set_header("Location", to->second);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The group in the pattern is the name below /patch/, which servePatch reads as matches[1].
  srv_.Get(R"(/patch/(.*))",
           [this](const httplib::Request& req, httplib::Response& res) { servePatch(req, res); });
  srv_.Get("/launcher/authorize",
           [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
  srv_.Get("/en/launcher/authorize",
           [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
  srv_.Post("/launcher/api/token",
            [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
  srv_.Get("/launcher/api/me", [this](const httplib::Request& req, httplib::Response& res) {
    if (bearer(req).empty()) return jsonError(res, 401, "invalid_token");
    jsonAnswer(res, 200, Json{{"name", o_.name}});
  });
  srv_.Post("/launcher/api/ticket", [this](const httplib::Request& req, httplib::Response& res) {
    // The token comes before the block: a caller who is not signed in gets 401 and does not learn
    // that the account is blocked.
    if (bearer(req).empty()) return jsonError(res, 401, "invalid_token");
    if (o_.blocked) return jsonError(res, 403, o_.blockedError);
    // A new random text for each request, kept nowhere on this server.
    std::string ticket = randomToken(24);
    if (ticket.empty()) return jsonError(res, 500, "random source failed");
    jsonAnswer(res, 200, Json{{"ticket", ticket}, {"user", o_.user}});
  });
  srv_.Post("/launcher/api/signout", [this](const httplib::Request& req, httplib::Response& res) {
    std::string tok = bearer(req);
    if (tok.empty()) return jsonError(res, 401, "invalid_token");
    // Taken after bearer has returned, since bearer takes mu_ too. Once erased, the token gets 401
    // from every route that asks bearer.
    std::lock_guard lock(mu_);
    tokens_.erase(tok);
    res.status = 204;
  });
  srv_.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { logLine(req, res); });
}

// Returns the reason for refusal, which becomes the body of the 401, or an empty text if the
// request passes. The time is checked before the signature, so a wrong clock is reported as such.
std::string Server::checkSignature(const httplib::Request& req) const {
  if (!req.has_header("X-Zorva-Time") || !req.has_header("X-Zorva-Sig")) return "unsigned request";
  std::string t = req.get_header_value("X-Zorva-Time");
  long long when = 0;
  // A sign is refused before parsing, so the header has to start with something other than plus or
  // minus and parse as a whole number.
  if (t.empty() || t[0] == '-' || t[0] == '+' || !base::ParseInt64(t, when))
    return "bad X-Zorva-Time";
  // Positive when the client's clock is ahead. With a tolerance of 30, a difference of 30 seconds
  // either way still passes and 31 does not.
  int64_t off = when - Now();
  if (off > o_.tolerance || off < -o_.tolerance) return fmt::format("clock off by {} s", off);
  // The signature covers the path as it stood on the request line, before any decoding.
  http::Request signed_;
  signed_.method = req.method;
  signed_.url = "http://127.0.0.1" + req.target;
  // The time goes in as the text received, not as the parsed number: a value with leading zeros
  // would otherwise be signed differently on the two sides.
  std::string want = patchauth::signature(o_.key, signed_, t);
  if (!equalSecret(want, req.get_header_value("X-Zorva-Sig"))) return "bad signature";
  return "";
}

// Checks run from cheap to costly: the name, the staged busy answer, the hold, then the file
// itself, and last the staged bodies and the range. The body is not read here; the provider set at
// the end does that after this method returns.
void Server::servePatch(const httplib::Request& req, httplib::Response& res) {
  std::string rel = req.matches[1];
  if (!safeRelative(rel)) {
    res.status = 400;
    res.set_content("bad path\n", "text/plain");
    return;
  }
  // Ahead of any look at the disk, so a missing file gets this status too.
  if (o_.busy != 0) {
    res.status = o_.busy;
    if (!o_.retryAfter.empty()) res.set_header("Retry-After", o_.retryAfter);
    res.set_content("busy\n", "text/plain");
    return;
  }
  if (auto held = o_.hold.find(rel); held != o_.hold.end()) {
    // Logged before the wait, so a test can tell from the log that the request has arrived.
    note(fmt::format("{} hold {} until {} exists", base::LocalTimestamp(), rel, held->second));
    std::error_code gone;
    // The file is looked up after the wait, so a test may create or replace it in the meantime.
    // The error code keeps exists from throwing; an error counts as not there yet.
    while (live() && !fs::exists(held->second, gone)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ec;
  // Resolves links and "..", and fails for a file that does not exist, which becomes the 404.
  fs::path full = fs::canonical(fs::path(rootCanon_) / rel, ec);
  if (ec) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  // A symbolic link inside the folder must not publish what lies outside it.
  if (!base::HasPrefix(full.string(), rootCanon_ + "/")) {
    res.status = 403;
    res.set_content("outside the served folder\n", "text/plain");
    return;
  }
  auto fd = platform::Open(full.string(), platform::Mode::kRead);
  auto fileSize = fd ? fd->Size() : base::Result<uint64_t>(0);
  // The key file gets the same answer as a missing file, so the answer does not give away that it
  // lies in the folder. Folders end up here as well.
  if (full.string() == keyFileCanon_ || !fd || !fileSize || !platform::IsFile(full.string())) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  auto size = static_cast<int64_t>(*fileSize);
  // Most staged faults below apply to downloads alone, so manifest.json and the other documents
  // still arrive intact.
  bool download = base::HasPrefix(rel, "files/");
  std::string type =
      base::HasSuffix(rel, ".json") ? "application/json" : "application/octet-stream";
  // Connections opened before the death can still send requests; they get 503 instead of a new
  // download.
  if (download && dead_) {
    res.status = 503;
    res.set_content("gone\n", "text/plain");
    return;
  }
  if (download && o_.refuseRanges && req.has_header("Range")) {
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  if (o_.endless.contains(rel)) {
    // With a parsed range left in the request, the library would make a partial answer of this
    // one.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_chunked_content_provider(type, [this](size_t, httplib::DataSink& sink) {
      const std::string filler(kPiece, ' ');
      // Ends when the server stops or the client hangs up. Returning false drops the connection,
      // so the body has no proper end in either case.
      while (live()) {
        if (!sink.write(filler.data(), filler.size())) return false;
      }
      return false;
    });
    return;
  }
  if (auto over = o_.oversize.find(rel); over != o_.oversize.end()) {
    // The file, then filler: what a server sends that serves another file under this name.
    auto fileFd = std::make_shared<platform::File>(std::move(*fd));
    const int64_t fileLen = size;
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_content_provider(
        static_cast<size_t>(over->second), type,
        [this, fileFd, fileLen](size_t offset, size_t length, httplib::DataSink& sink) {
          // A file of 100 bytes with an oversize of 1000: the first call sends the 100 bytes of
          // the file, the next starts at offset 100 and sends 900 spaces. An oversize below the
          // file's length ends the body early.
          size_t n = std::min(length, kPiece);
          std::string buf(n, ' ');
          auto off = static_cast<int64_t>(offset);
          if (off < fileLen) {
            n = std::min<size_t>(n, static_cast<size_t>(fileLen - off));
            buf.resize(n);
            if (!fileFd->ReadAt(buf.data(), n, static_cast<uint64_t>(off))) return false;
          }
          return live() && sink.write(buf.data(), n);
        });
    return;
  }
  // cpp-httplib 0.11 takes the parsed range as it stands: a start beyond the end or an end
  // beyond it yields a nonsensical 206. Bring the range within the file, or refuse it. The
  // request object is cpp-httplib's own non-const local, handed to us as const.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  // A server may answer a request for several ranges with the whole file, which saves building a
  // multipart body.
  if (ranges.size() > 1 || (download && o_.ignoreRanges)) ranges.clear();  // the whole file
  if (ranges.size() == 1) {
    // An open end comes as last = -1. A suffix such as "-100", the final 100 bytes, comes as a
    // negative first with last = 100.
    auto& [first, last] = ranges[0];
    // For a file of 1000 bytes, "1000-" and "-0" are refused. An empty file has no byte to give,
    // so any range on it is refused.
    if ((first >= 0 && first >= size) || (first < 0 && (last <= 0 || size == 0))) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    // For a file of 1000 bytes, "900-2000" becomes 900 to 999 and the suffix "-5000" becomes the
    // whole 1000.
    if (first >= 0 && (last < 0 || last >= size)) last = size - 1;
    if (first < 0 && last > size) last = size;
  }

  // The part of the file this answer carries: [from, to).
  int64_t from = 0, to = size;
  if (ranges.size() == 1) {
    const auto [first, last] = ranges[0];
    // For a file of 1000 bytes, both "900-" and "-100" give from = 900 and to = 1000.
    from = first >= 0 ? first : size - last;
    to = first >= 0 ? last + 1 : size;
  }

  // What one answer has to remember between provider calls. It lives as long as the provider holds
  // it, and since each answer has its own, these fields need no lock.
  struct Body {
    platform::File fd;
    // Counts this answer's bytes, not the position in the file. A resumed download starts again at
    // 0 and so gets a further cutAfter bytes before its cut.
    int64_t sent = 0;
    int64_t cutAt = -1;
    int64_t corruptAt = -1;  // file offset of the byte this answer flips
    bool slowed = false;     // past the middle of the file, under -slow-half
    int64_t paced = 0;       // bytes sent since start, the pace's origin
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  auto body = std::make_shared<Body>();
  body->fd = std::move(*fd);
  // Counted per file when the answer starts, even if its body turns out too short to reach the
  // cut. A cutTimes of 0 cuts every download.
  if (download && o_.cutAfter > 0) {
    std::lock_guard lock(mu_);
    int& done = cuts_[rel];
    if (o_.cutTimes == 0 || done < o_.cutTimes) {
      done++;
      body->cutAt = o_.cutAfter;
    }
  }
  // An answer that does not hold the byte leaves the count alone, so a resumed part elsewhere in
  // the file does not use up a corruption. An offset of -1 lies below any from and turns this off.
  if (download && o_.corruptAt >= from && o_.corruptAt < to) {
    std::lock_guard lock(mu_);
    int& done = corrupted_[rel];
    if (o_.corruptTimes == 0 || done < o_.corruptTimes) {
      done++;
      body->corruptAt = o_.corruptAt;
    }
  }
  // The full size is given even for a range: the library picks the part and calls with offsets
  // into the file, which is why offset goes straight to ReadAt.
  res.set_content_provider(
      static_cast<size_t>(size), type,
      [this, body, download, rel, half = size / 2](size_t offset, size_t length,
                                                   httplib::DataSink& sink) {
        if (dead_) return false;
        const auto off = static_cast<int64_t>(offset);
        // From here on each limit can only lower n. The library calls again for the rest.
        size_t n = std::min(length, kPiece);
        int64_t rate = download ? o_.rate : 0;
        if (download && o_.slowHalf > 0) {
          if (off < half) {
            // Ends the fast half exactly at the middle. With half at 500000 and full pieces, the
            // call at 458752 sends 41248 bytes instead of 65536.
            n = std::min<size_t>(n, static_cast<size_t>(half - off));
          } else {
            // The pace starts afresh here. If the bytes sent fast still counted, 1 MiB of them at
            // 1 KiB/s would stall the answer for 1024 seconds.
            if (!body->slowed) {
              body->slowed = true;
              body->start = std::chrono::steady_clock::now();
              body->paced = 0;
              note(fmt::format("{} slow {} from byte {}", base::LocalTimestamp(), rel, off));
            }
            rate = o_.slowHalf;
          }
        }
        // A twentieth of a second's worth per piece, for an even flow: 102400 bytes/s gives 5120
        // bytes each time. Below 20 bytes/s the division gives 0, hence the minimum of 1.
        if (rate > 0) n = std::min<size_t>(n, std::max<int64_t>(rate / 20, 1));
        if (download && o_.trickleMs > 0) n = 1;
        // Stays above 0, because the answer has already ended by the time sent reaches cutAt.
        if (body->cutAt >= 0)
          n = std::min<size_t>(n, static_cast<size_t>(body->cutAt - body->sent));
        // The server dies before the last piece goes out, so no client can ask again and find
        // it still listening.
        bool last = false;
        if (download && o_.dieAfterBytes > 0) {
          {
            std::lock_guard lock(mu_);
            // The budget is shared by all downloads and reserved under the lock before sending, so
            // parallel answers cannot overrun it together. Whoever takes the last bytes sees last;
            // one that comes later gets n = 0 and breaks off.
            n = std::min<size_t>(n, static_cast<size_t>(o_.dieAfterBytes - bytesSent_));
            bytesSent_ += static_cast<int64_t>(n);
            last = bytesSent_ >= o_.dieAfterBytes;
          }
          if (last) die(fmt::format("after {} bytes", o_.dieAfterBytes));
          if (n == 0) return false;
        }
        // n == length means this piece completes the answer, so one that broke off earlier is not
        // counted. The piece itself still goes out after die, since dead_ is looked at only on
        // entry.
        if (download && o_.dieAfterRequests > 0 && n == length) {
          bool spent = false;
          {
            std::lock_guard lock(mu_);
            spent = ++served_ >= o_.dieAfterRequests;
          }
          if (spent) die(fmt::format("after {} downloads", o_.dieAfterRequests));
        }
        std::string buf(n, '\0');
        if (n == 0 || !body->fd.ReadAt(buf.data(), n, offset)) return false;
        // True for the one piece that covers the offset. Flipping all eight bits always changes
        // the byte: 0x7a becomes 0x85.
        if (body->corruptAt >= off && body->corruptAt < off + static_cast<int64_t>(n)) {
          buf[static_cast<size_t>(body->corruptAt - off)] ^= '\xff';
          note(fmt::format("{} flipped byte {} of {}", base::LocalTimestamp(), body->corruptAt,
                           rel));
        }
        // Trickle wins over any rate. Its wait is counted from now, so each byte takes at least
        // the full delay.
        if (download && o_.trickleMs > 0) {
          if (!waitUntil(std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(o_.trickleMs))) {
            return false;
          }
        } else if (rate > 0) {
          // Reckoned from the start, not from the last piece, so small delays do not add up. At
          // 1000 bytes/s pieces hold 50 bytes: the first is due after 0.05 s, the second after
          // 0.10 s.
          auto due =
              body->start +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(double(body->paced + int64_t(n)) / double(rate)));
          if (!waitUntil(due)) return false;
        }
        if (!sink.write(buf.data(), n)) return false;
        body->sent += int64_t(n);
        body->paced += int64_t(n);
        // Returning false makes cpp-httplib drop the connection: the client sees a short body.
        if (body->cutAt >= 0 && body->sent >= body->cutAt) {
          note(fmt::format("{} cut {} after {} bytes", base::LocalTimestamp(), rel, body->sent));
          return false;
        }
        if (last) return false;  // cut where the budget ran out
        return true;
      });
}

// There is no page to click: a valid request is approved at once and sent back with a code. Errors
// travel back the same way, except for a bad redirect_uri, which gets a 400 because there is no
// address to send it to.
void Server::authorize(const httplib::Request& req, httplib::Response& res) {
  std::string redirect = req.get_param_value("redirect_uri");
  if (!loopbackRedirect(redirect)) {
    res.status = 400;
    res.set_content("redirect_uri must be an http address on this machine\n", "text/plain");
    return;
  }
  std::string state = req.get_param_value("state");
  std::string challenge = req.get_param_value("code_challenge");
  // Extends a query the address already has with "&", or starts one with "?". The state goes back
  // with errors too, so the launcher can match the answer to its request.
  auto back = [&](const std::string& query) {
    res.set_redirect(redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query +
                     "&state=" + queryEscape(state));
  };
  // Only S256 is taken, and its challenge is 43 characters long. Checked before deny, so a
  // malformed request is told so even when sign-ins are declined.
  if (req.get_param_value("code_challenge_method") != "S256" || challenge.size() != 43) {
    return back("error=invalid_request");
  }
  if (o_.deny) return back("error=access_denied");
  std::string code = randomToken(32);
  if (code.empty()) return back("error=server_error");
  {
    std::lock_guard lock(mu_);
    // Codes nobody exchanged are swept whenever a new one is issued, so abandoned sign-ins do not
    // pile up.
    std::erase_if(codes_, [now = Now()](const auto& kv) { return kv.second.expires < now; });
    // Challenge and redirect are kept with the code, for token to compare with what the exchange
    // brings.
    codes_[code] = Code{challenge, redirect, req.get_param_value("device"), Now() + kCodeLifetime};
  }
  back("code=" + queryEscape(code));
}

// Exchanges a code from authorize for a token. The code is copied out and erased under one lock,
// so two requests with the same code cannot both succeed, and the checks then run without the
// lock.
void Server::token(const httplib::Request& req, httplib::Response& res) {
  std::string code = req.get_param_value("code");
  std::string verifier = req.get_param_value("code_verifier");
  Code c;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return jsonError(res, 400, "invalid_grant");
    c = it->second;
    codes_.erase(it);  // one attempt per code, right or wrong
  }
  // These failures share one answer that does not say which check failed. A code issued at 1000
  // expires at 1600: it is still good at 1600 and refused at 1601, in line with the sweep in
  // authorize.
  if (Now() > c.expires || req.get_param_value("redirect_uri") != c.redirect ||
      !validVerifier(verifier) || !equalSecret(s256(verifier), c.challenge)) {
    return jsonError(res, 400, "invalid_grant");
  }
  std::string tok = randomToken(32);
  if (tok.empty()) return jsonError(res, 500, "random source failed");
  {
    std::lock_guard lock(mu_);
    // Kept in memory without an expiry: a token lasts until its signout or the end of this server.
    tokens_[tok] = true;
  }
  jsonAnswer(res, 200, Json{{"token", tok}, {"name", o_.name}});
}

// Returns the token if token issued it and signout has not erased it, and an empty text otherwise.
// It takes mu_, so callers must not hold it.
std::string Server::bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // "bearer " is seven characters, so a header of that length or less has no token. The scheme is
  // compared without regard to case.
  if (h.size() <= 7 || !base::EqualsIgnoreCase(h.substr(0, 7), "bearer ")) return "";
  std::string tok(base::TrimSpace(h.substr(7)));
  std::lock_guard lock(mu_);
  return tokens_.contains(tok) ? tok : "";
}

void Server::logLine(const httplib::Request& req, const httplib::Response& res) {
  // Answers sent by a provider leave res.body empty, so the header comes first and the body's size
  // is the fallback.
  std::string size = res.get_header_value("Content-Length");
  if (size.empty()) size = std::to_string(res.body.size());
  std::string line = fmt::format("{} {} {} {} {} {}", base::LocalTimestamp(), req.remote_addr,
                                 req.method, req.target, res.status, size);
  if (o_.logRanges) {
    line += req.has_header("Range") ? " [Range: " + req.get_header_value("Range") + "]"
                                    : std::string(" [no Range]");
  }
  // Short error texts go into the log, so a 401 line also says, for instance, "clock off by 45 s".
  if (res.status >= 400 && !res.body.empty() && res.body.size() < 200) {
    line += " " + std::string(base::TrimSpace(res.body));
  }
  if (o_.logCredentials) {
    // Gathers the names of the headers and leaves out their values.
    std::vector<std::string> carried;
    for (const char* h : {"Authorization", "X-Zorva-Sig", "X-Zorva-Time"}) {
      if (req.has_header(h)) carried.emplace_back(h);
    }
    line += carried.empty() ? " [no credentials]" : " [" + base::Join(carried, " ") + "]";
  }
  note(line);
}

// The lock keeps lines from different threads apart, and it is the same mu_ that guards the other
// state, so a caller holding it must let go first. The flush makes a line visible at once to
// whoever watches the log. The stream is not owned and has to outlive the server.
void Server::note(const std::string& line) {
  std::lock_guard lock(mu_);
  std::ostream& out = o_.log ? *o_.log : std::cerr;
  out << line << '\n';
  out.flush();
}

// Turns the command line into a Command and checks what can be checked without the folder, which
// is left to Bind. The environment is read through the getenv handed in, so a caller can supply
// its own.
base::Result<Command> ParseArgs(int argc, char** argv,
                                const std::function<const char*(const char*)>& getenv) {
  Command c;
  std::string key, keyFile, addr;
  bool keyGiven = false;
  // Sizes and counts, with k or m for KiB and MiB.
  auto number = [](std::string v, int64_t& out) -> base::Status {
    // "2k" becomes 2048 and "3m" 3145728. A sign is accepted here; the checks after parsing refuse
    // negative values where they make no sense.
    int64_t mult = 1;
    if (!v.empty() && (v.back() == 'k' || v.back() == 'K'))
      mult = 1024, v.pop_back();
    else if (!v.empty() && (v.back() == 'm' || v.back() == 'M'))
      mult = 1024 * 1024, v.pop_back();
    long long n = 0;
    if (!base::ParseInt64(v, n)) return base::Fail("not a number");
    out = n * mult;
    return {};
  };
  auto numberInto = [&](int64_t& out) {
    // Refers to number and to a field of c, both local to ParseArgs, so these functions are good
    // only while it runs.
    return [&number, &out](const std::string& v) { return number(v, out); };
  };
  // "<path>=<value>", split at the first "=" (or the last, when the value is a number).
  auto pair = [](const std::string& v, bool last,
                 std::function<base::Status(std::string, std::string)> keep) {
    // A URL may hold "=" in its query, so redirect splits at the first. For a number the last one
    // is right: "files/a=b.grf=5k" gives the path "files/a=b.grf". An empty path is refused.
    auto eq = last ? v.rfind('=') : v.find('=');
    if (eq == std::string::npos || eq == 0) return base::Status(base::Fail("want <path>=<value>"));
    return keep(v.substr(0, eq), v.substr(eq + 1));
  };

  base::Flags f;
  f.Text("root", &c.opts.root);
  f.Text("addr", &addr);
  f.Func("key", [&](const std::string& v) -> base::Status {
    key = v;
    // Tells an empty -key from none at all: given empty, it still overrides the key file and the
    // environment.
    keyGiven = true;
    return {};
  });
  f.Text("key-file", &keyFile);
  f.Func("tolerance", numberInto(c.opts.tolerance));
  f.Func("skew", numberInto(c.opts.skew));
  f.Func("rate", numberInto(c.opts.rate));
  f.Func("cut", numberInto(c.opts.cutAfter));
  f.Func("cut-times", [&](const std::string& v) -> base::Status {
    int64_t n = 0;
    TRY(number(v, n));
    c.opts.cutTimes = static_cast<int>(n);
    return {};
  });
  f.Bool("deny", &c.opts.deny);
  f.Bool("blocked", &c.opts.blocked);
  f.Text("blocked-error", &c.opts.blockedError);
  f.Func("endless", [&](const std::string& v) -> base::Status {
    c.opts.endless.insert(v);
    return {};
  });
  f.Func("oversize", [&](const std::string& v) {
    return pair(v, true, [&](std::string path, std::string n) {
      // The entry is made before the number is read; a bad number makes the whole parse fail, so
      // it is not used.
      return number(std::move(n), c.opts.oversize[path]);
    });
  });
  f.Func("redirect", [&](const std::string& v) {
    return pair(v, false, [&](std::string path, std::string url) -> base::Status {
      c.opts.redirect[path] = std::move(url);
      return {};
    });
  });
  f.Func("hold", [&](const std::string& v) {
    return pair(v, false, [&](std::string path, std::string file) -> base::Status {
      c.opts.hold[path] = std::move(file);
      return {};
    });
  });
  f.Bool("refuse-ranges", &c.opts.refuseRanges);
  f.Func("busy", [&](const std::string& v) -> base::Status {
    int64_t n = 0;
    TRY(number(v, n));
    c.opts.busy = static_cast<int>(n);
    return {};
  });
  f.Text("retry-after", &c.opts.retryAfter);
  f.Bool("idle-close", &c.opts.idleClose);
  f.Bool("log-connections", &c.opts.logConnections);
  f.Bool("log-credentials", &c.opts.logCredentials);
  f.Bool("log-ranges", &c.opts.logRanges);
  f.Func("trickle", numberInto(c.opts.trickleMs));
  f.Bool("silent", &c.opts.silent);
  f.Func("slow-half", numberInto(c.opts.slowHalf));
  f.Bool("ignore-ranges", &c.opts.ignoreRanges);
  f.Func("corrupt", numberInto(c.opts.corruptAt));
  f.Func("corrupt-times", [&](const std::string& v) -> base::Status {
    int64_t n = 0;
    TRY(number(v, n));
    c.opts.corruptTimes = static_cast<int>(n);
    return {};
  });
  f.Func("die-after", numberInto(c.opts.dieAfterRequests));
  f.Func("die-after-bytes", numberInto(c.opts.dieAfterBytes));
  f.Text("user", &c.opts.user);
  f.Text("name", &c.opts.name);

  // Leaves out the program name, and copes with an argc of 0.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto rest = f.Parse(words);
  // Asking for help is no error. It returns ahead of the checks, so it works without -root.
  if (!rest && base::Is(rest.error(), base::ErrHelp)) {
    c.help = true;
    return c;
  }
  if (!rest) return base::Fail(rest.error());
  if (!rest->empty()) return base::Failf("unexpected argument {}", base::Quote(rest->front()));
  if (!addr.empty()) {
    // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]" and
    // 8080, and Bind takes off the brackets.
    auto colon = addr.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || !base::ParseInt64(addr.substr(colon + 1), port) || port < 0 ||
        port > 65535) {
      return base::Failf("-addr: want host:port, got {}", base::Quote(addr));
    }
    c.host = addr.substr(0, colon);
    c.port = static_cast<int>(port);
  }
  if (c.opts.root.empty()) return base::Fail("-root is required");
  // skew is missing here on purpose of its range: a negative one puts the clock behind.
  if (c.opts.rate < 0 || c.opts.cutAfter < 0 || c.opts.cutTimes < 0 || c.opts.tolerance < 0) {
    return base::Fail("-rate, -cut, -cut-times and -tolerance cannot be negative");
  }
  if (c.opts.trickleMs < 0 || c.opts.slowHalf < 0 || c.opts.corruptTimes < 0 ||
      c.opts.dieAfterRequests < 0 || c.opts.dieAfterBytes < 0) {
    return base::Fail(
        "-trickle, -slow-half, -corrupt-times, -die-after and -die-after-bytes cannot be negative");
  }
  // -1 is let through, as the value that corrupts nothing.
  if (c.opts.corruptAt < -1) return base::Fail("-corrupt: want a byte offset, 0 or more");
  for (const auto& [path, n] : c.opts.oversize) {
    if (n < 0) return base::Failf("-oversize {}: cannot be negative", path);
  }
  // -key comes first, then -key-file, then the environment. The path is kept in the options when
  // the file is used, so that servePatch can withhold it.
  if (!keyGiven && !keyFile.empty()) {
    auto text = platform::ReadFile(keyFile);
    if (!text) return base::Fail(base::Wrap(text.error(), "-key-file"));
    // An editor's closing newline would make the key 65 characters long and fail ValidKey.
    key = std::string(base::TrimSpace(*text));
    c.opts.keyFile = keyFile;
  } else if (!keyGiven) {
    if (const char* env = getenv("ZORVA_SIGNING_KEY")) key = env;
  }
  // An empty key skips the check and leaves requests unsigned.
  if (!key.empty()) TRY(ValidKey(key));
  c.opts.key = key;
  return c;
}

}  // namespace devserver
