// The development patch server and web site, in one cpp-httplib server.
//
// Under "/patch/" it serves a folder as the patch server does in production: the JSON
// documents, "files/..." with Range answers, and, when it holds the build's signing key, it
// refuses every request whose "X-Zorva-Time"/"X-Zorva-Sig" do not check out, answering 401
// with its own clock. Under "/launcher/" it plays the web site: an authorize page that decides
// at once, the PKCE token exchange, and me/ticket/signout against the tokens it issued.
//
// For tests of the launcher against careless or hostile servers it can also misbehave on
// purpose: bodies that never end or run past the file, redirects to another server, refused
// resumes, connections closed as soon as they fall idle, answers held until a test releases
// them. As a mirror it can be slow or broken the ways a real one is: a trickle of single bytes,
// no answer at all, a pace that drops half way through a file, Range ignored, one byte of an
// answer changed, or an end after so many downloads or bytes. It can log each new connection,
// the credentials each request carried and the Range it asked for.
//
// Handlers run on cpp-httplib's worker threads; codes, tokens, cut counters and the connections
// seen sit behind one mutex. Options are fixed once the server is built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <httplib.h>

#include "base/error.h"

namespace devserver {

struct Options {
  std::string root;  // folder published under /patch/
  std::string key;   // the build's signing key (64 hex characters, used as text); empty: unsigned
  std::string keyFile;  // never served, even when it lies inside root
  int64_t skew = 0;     // seconds added to this server's clock (tests of the launcher's correction)
  int64_t tolerance = 30;  // accepted difference between the request's time and ours, in seconds
  int64_t rate = 0;        // bytes per second for each "files/" download; 0: as fast as possible
  int64_t cutAfter = 0;    // drop the connection after this many body bytes of a "files/" download
  int cutTimes = 1;        // how many downloads of each file are cut; 0: every one
  bool deny = false;       // the authorize page declines (access_denied) instead of approving
  bool blocked = false;    // ticket requests answer 403
  std::string blockedError;  // the `error` text of that 403 (why the account may not play)
  // Misbehaviour, by the path under /patch/ (such as "files/p0001.grf" or "manifest.json"):
  std::set<std::string> endless;                // a body that never ends, with no announced length
  std::map<std::string, int64_t> oversize;      // a body of this many bytes: the file, then filler
  std::map<std::string, std::string> redirect;  // by request path ("/launcher/api/ticket"): 307
  bool refuseRanges = false;                    // 416 to every Range request of a files/ download
  int busy = 0;            // every /patch/ request answers this status (429, 503): overloaded
  std::string retryAfter;  // the Retry-After of those answers; empty: none
  // The answer waits until this file exists (a test's release), after a log line that says so:
  // a run that reaches this request stops there for as long as the test needs, not for a time.
  std::map<std::string, std::string> hold;
  // Slow and broken sources. All but `silent` act on "files/" downloads only.
  int64_t trickleMs = 0;      // one byte of the body every this many milliseconds; 0: off
  bool silent = false;        // connections are accepted, requests read, and never answered
  int64_t slowHalf = 0;       // bytes per second past the middle of the file; 0: off
  bool ignoreRanges = false;  // a Range request is answered 200 with the whole file
  int64_t corruptAt = -1;     // an answer holding this offset of the file has that byte flipped
  int corruptTimes = 1;       // ...in the first n such answers of each file; 0: every one
  // The server ends itself (it stops listening, answers in flight are cut) once it has served
  // this many whole downloads, or sent this many body bytes of downloads; 0: never.
  int64_t dieAfterRequests = 0;
  int64_t dieAfterBytes = 0;
  bool idleClose = false;       // a connection is closed as soon as it falls idle after an answer
  bool logConnections = false;  // a log line for each new connection
  bool logCredentials = false;  // log lines say which credentials the request carried
  bool logRanges = false;       // log lines give the request's Range header ("[no Range]")
  std::string user = "player";  // the account's user name (ticket answer)
  std::string name = "Test Player";  // the account's display name (token and me answers)
  std::function<int64_t()> clock;    // Unix seconds; tests replace it. Empty: the system clock
  std::ostream* log = nullptr;       // one line per request; null: standard error
};

// Checks the parts of a signing key that the build would refuse.
base::Status ValidKey(const std::string& key);

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 lets the system choose) and returns the port. Only loopback
  // hosts are accepted: this server has no access control beyond the signature.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop. Call after Bind.
  void Run();
  void Stop();
  bool Running() { return srv_.is_running(); }
  // Whether a -die-after limit has ended it.
  bool Dead() const { return dead_; }

  // The server's clock, skew included.
  int64_t Now() const;

 private:
  struct Code {
    std::string challenge, redirect, device;
    int64_t expires = 0;
  };

  void routes();
  std::string checkSignature(const httplib::Request& req) const;
  void servePatch(const httplib::Request& req, httplib::Response& res);
  void authorize(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  // The token of the request's bearer header if it was issued and not signed out; else empty.
  std::string bearer(const httplib::Request& req);
  void logLine(const httplib::Request& req, const httplib::Response& res);
  void note(const std::string& line);  // one line to the log
  // False once Stop was called or the server died: waits and slow bodies give up then.
  bool live() const { return !stopping_ && !dead_; }
  // Sleeps until due; false when Stop comes first (a death leaves the answer that caused it to
  // finish its piece).
  bool waitUntil(std::chrono::steady_clock::time_point due) const;
  void haltListener();               // closes the listening socket, once
  void die(const std::string& why);  // the -die-after limit was reached

  Options o_;
  std::string rootCanon_, keyFileCanon_;
  httplib::Server srv_;
  std::mutex mu_;  // guards everything below and log output
  std::map<std::string, Code> codes_;
  std::map<std::string, bool> tokens_;
  std::map<std::string, int> cuts_;                    // downloads cut so far, per file
  std::set<std::pair<std::string, int>> connections_;  // by the client's address and port
  std::map<std::string, int> corrupted_;               // answers changed so far, per file
  int64_t served_ = 0;                                 // whole downloads sent
  int64_t bytesSent_ = 0;                              // body bytes of downloads sent
  bool halted_ = false;                                // the listening socket is closed
  std::atomic<bool> stopping_{false}, dead_{false};
};

// Parses the command line (argv[1..]); fills addr with host:port. An error is a usage error.
struct Command {
  Options opts;
  std::string host = "127.0.0.1";
  int port = 8080;
  bool help = false;
};
base::Result<Command> ParseArgs(int argc, char** argv,
                                const std::function<const char*(const char*)>& getenv);
extern const char kUsage[];

}  // namespace devserver
