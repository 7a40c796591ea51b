// A small HTTP/1.1 client over libcurl.
//
// A Transport sends one request and returns the response once its headers have arrived; the
// body is then read in pieces with Response::Read, so nothing is ever held whole in memory.
// The Client follows redirects itself, sending every hop through its transport, which is how
// a wrapping transport (request signing) sees each hop. A request's Context aborts it at any
// point: while connecting, while waiting for headers and while reading the body.
//
// A Transport may be used by several threads at once; a Response belongs to one thread.
// The libcurl transport keeps the connections of finished requests open and hands them to the
// next request to the same server, with DNS answers and TLS sessions, so a run pays the
// handshake once; requests in flight at the same time each have their own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

// Header lists keep their order; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;

  std::string Get(std::string_view name) const;  // first value, or empty
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  base::Context ctx;
  // Set by Client on a redirect hop that has left the first request's scheme, host or port.
  // Such a hop carries no credentials: Client drops Authorization, and wrapping transports add
  // none of their own.
  bool crossOrigin = false;
  // The transport refuses to connect to a loopback or link-local address. It checks the
  // address it connects to, so a name that resolves there is refused too (unless a proxy from
  // the environment makes the connection, which then decides). Set by Client on the redirect
  // hops of a Redirects::kPublic client.
  bool refuseLocal = false;
};

class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string statusText;  // "404 Not Found": the code and the reason as the server sent it
  Headers headers;
  int64_t contentLength = -1;  // -1 when not announced
  std::string url;             // the URL this response answers
  std::string remoteIP;        // the address the answer came from; empty when unknown

  // Reads up to n bytes of the body; 0 at its end. An error ends the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the connection; further reads answer 0. Called by the destructor too.
  virtual void Close() = 0;

  // The whole body, failing once it passes limit bytes (0: no limit).
  base::Result<std::string> ReadAll(size_t limit = 0);
};

// A request's stall timer: the deadline of the request's own scope, which every piece of body
// pushes forward. A body that stops arriving for a whole period ends with the scope's
// ErrDeadline; a slow but steady one never does. The scope must be one derived for the
// request alone, as moving its deadline moves nothing else's.
class StallTimer {
 public:
  // Starts the timer: it runs from here through the headers to the first piece of body.
  StallTimer(base::Context requestScope, std::chrono::milliseconds period);
  void Restart() const;
  const base::Context& Scope() const { return scope_; }

 private:
  base::Context scope_;
  std::chrono::milliseconds period_;
};

// What a body sink wants after a piece: more, or nothing further (the rest is left unread).
enum class Next { kMore, kStop };
using BodySink = std::function<base::Result<Next>(std::string_view piece)>;

// The one body reader: reads the body in pieces of up to `piece` bytes and hands each to sink,
// restarting stall (when given) after every piece of more than zero bytes. Returns at the end
// of the body, when sink says kStop, or with the first error of a read (unchanged: a stall or
// a cancel shows as the scope's error) or of sink.
base::Status ReadBody(Response& resp, size_t piece, const BodySink& sink,
                      const StallTimer* stall = nullptr);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::unique_ptr<Response>> RoundTrip(const Request& req) = 0;
};

struct CurlOptions {
  // Longest wait for the response headers once the request is sent; zero means no bound.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Sent as User-Agent on every request; empty: libcurl sends none.
  std::string userAgent{};
  // Who answers, as the transport's messages name it to a player: "the patch server".
  std::string serverName = "the server";
};

// A body that ended before its announced length: the connection was closed or broken.
inline constexpr base::ErrorId ErrCutShort{"the connection was closed before the end"};

// The base transport: proxy from the environment (libcurl's default), no redirects of its own,
// connections reused between its requests.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts = {});

// Which redirects a Client follows.
enum class Redirects {
  kAny,  // any http(s) address
  // http(s) only, and never to a loopback or link-local address unless the first request went
  // to one: a server on the internet cannot point the launcher at the player's own machine or
  // local network.
  kPublic,
};

// Whether an address (an IP address text, or the name "localhost") is this machine's or its
// link's: 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10, 0.0.0.0, ::, and IPv4 addresses of
// those kinds mapped into IPv6.
bool IsLocalAddress(std::string_view host);

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> t, Redirects r = Redirects::kAny)
      : transport_(std::move(t)), redirects_(r) {}
  // Sends req and follows up to 10 redirects; see Request::crossOrigin and Redirects.
  base::Result<std::unique_ptr<Response>> Do(Request req) const;
  base::Result<std::unique_ptr<Response>> Get(const base::Context& ctx,
                                              const std::string& url) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  Redirects redirects_;
};

// Resolves ref against from (RFC 3986), or fails on a malformed URL.
base::Result<std::string> ResolveURL(const std::string& from, const std::string& ref);

struct URLParts {
  std::string scheme, host, port, path, query;  // path and query exactly as in the URL (escaped)
};
base::Result<URLParts> ParseURL(const std::string& url);

// "Get", "Post": the method word with a capital first letter.
std::string MethodWord(std::string_view method);

// A span of time as a player reads it: "30 s", "1.5 s", "2 min".
std::string Seconds(std::chrono::milliseconds d);

}  // namespace http
