// Rules the engine's files share with each other and with their tests. Not part of the
// package's API: nothing outside src/patcher includes this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/relpath.h"
#include "patcher/client.h"

namespace patcher {

struct Manifest;

namespace detail {

// ---- Settings file (config.cpp)

// The first text that is not empty; empty when all are.
std::string first(std::initializer_list<std::string> texts);
// The web site's URL guessed from the patch server's: a trailing "patch/" is dropped.
std::string siteOf(const std::string& server);
// The settings file's key = value lines, keys lower-cased, a repeated key's last value kept.
std::vector<std::pair<std::string, std::string>> readINI(const std::string& path);

// ---- Documents (documents.cpp, docdecode.cpp)

// The manifest's game_exe, checked by the one name rule.
base::Status getGameExe(const base::Json& j, std::optional<base::RelPath>& out);

// ---- Requests and downloads (download.cpp, documents.cpp)

// The URL of a file or document on the patch server: the base URL followed by the relative path,
// with spaces and bytes beyond ASCII percent-encoded, which the HTTP layer would otherwise refuse.
std::string requestURL(const std::string& server, const std::string& rel);
// What one download attempt from one source came to, beside its error.
struct Attempt {
  // The failure in plain words when the source is to blame (no connection, an HTTP error, a
  // stall, the wrong length); empty for a failure of this machine or a cancel.
  std::string fault;
  bool fromStart = false;  // every byte of the file came from this attempt
};
// How a download treats the source it asks.
struct SourceRules {
  // A mirror: it is held to the pace floor and the shorter wait for its answer, and a whole
  // file sent in answer to a resume fails it instead of replacing the saved part.
  bool mirror = false;
  std::chrono::milliseconds answer{0};  // the wait for the answer's headers; 0: the stall period
  std::chrono::milliseconds stall{0};   // the longest silence in a body
  int64_t floor = 0;                    // bytes a second, over each whole window; 0: none
  std::chrono::milliseconds window{0};
};
// The rules for the patch server, or for a mirror on one of `connections` connections of a
// download (which share the player's line, and so the floor).
SourceRules rulesFor(const Config& cfg, bool mirror, int connections = 1);

// Watches one transfer's pace against its rules' floor. One thread.
class PaceWatch {
 public:
  explicit PaceWatch(const SourceRules& r);
  // Given the body bytes received so far: true once a whole window brought fewer bytes than
  // the floor asks. A transfer without a floor is never slow.
  bool Slow(int64_t count);
  // The fault in words: "slower than 4 KB/s for 30 s".
  std::string Fault() const;

 private:
  int64_t floor_;
  std::chrono::milliseconds window_;
  std::chrono::steady_clock::time_point start_;
  int64_t base_ = 0;
};

// A mirror URL as a player may be shown it: without user name or password, and shortened
// in the middle when long.
std::string shownURL(const std::string& url);

// downloadFile from the base URL `from` over hc. att, when given, is filled in.
base::Status downloadFrom(const http::Client& hc, const Config& cfg, const SourceRules& rules,
                          const base::Context& ctx, const std::string& from, const std::string& rel,
                          const std::string& dest, int64_t size,
                          const std::function<void(int64_t, int64_t)>& progress, Attempt* att);
// The start of a 206 answer's Content-Range, and the whole file's length (-1 when "*"): false
// when the header is missing or malformed.
bool contentRange(const http::Response& resp, int64_t& first, int64_t& last, int64_t& total);
// One document's body. Fails as soon as the body passes maxBytes (0: no bound) or `limit` runs
// out (0: no limit beyond the caller's scope).
base::Result<std::string> fetchDocument(const Client& c, const base::Context& ctx,
                                        const std::string& path, std::chrono::milliseconds limit,
                                        size_t maxBytes);

// The failure for an answer other than the one a request wants: "%s: HTTP %s" with the path
// and the status line, or, for 429 and 503, that the server is busy and when to try again.
base::Error statusError(const std::string& rel, const http::Response& resp);
// statusError's identities for answers that show the server was reached and turned the request
// down (401, 403) or failed at it (5xx but the busy 503), so that nobody is told it could not
// be reached.
inline constexpr base::ErrorId ErrServerRefused{"the patch server refused this launcher"};
inline constexpr base::ErrorId ErrServerFailed{"the patch server failed"};

// ---- The run (run.cpp, plan.cpp, verify.cpp, localize.cpp, launch.cpp)

// The game executable's name for this run: the configured one, else the manifest's; empty when
// neither names one.
std::string exeName(const Client& c, const Manifest& m);
// Bytes free for this user on the volume holding dir; 0 when unknown.
int64_t diskFree(const Client& c, const std::string& dir);
// Points a locally served client at this machine; nothing for any other server.
base::Status localize(const Client& c, const Manifest& m);

// Refuses a manifest file name for a download that would replace a file the client or the
// launcher uses: the game executable (exe) and every file the launcher keeps
// (applier::KeptFiles). A record without a name is refused too: there is nowhere to put it.
base::Status checkDownloadName(const std::string& dir, const std::optional<base::RelPath>& file,
                               const std::string& exe);

// ---- Self-update (selfupdate.cpp)

// -1, 0 or +1: the order of two dotted version texts, part by part as signed integers. A
// missing or unreadable part counts as 0, so "1.2" equals "1.2.0" and "2.0-rc1" equals "2.0".
int compareVersions(std::string_view a, std::string_view b);

// ---- Web site and sign-in (site.cpp, signin.cpp)

using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: pairs sorted by key, values escaped, spaces as "+".
std::string encodeForm(Form form);
// One web site request with the given token (empty: none), bounded to 20 s within the caller's
// scope; a form, when given, is the body. The answer, when given, gets the decoded JSON of a
// 2xx answer with a body.
base::Status siteRequest(const Client& c, const base::Context& ctx, const std::string& method,
                         const std::string& path, const std::string& token, const Form* form,
                         base::Json* answer);
// siteRequest with the stored token; a token the web site refuses is forgotten.
base::Status siteCall(const Client& c, const base::Context& ctx, const std::string& method,
                      const std::string& path, const Form* form, base::Json* answer);
// n random bytes from the system's source as unpadded base64url.
base::Result<std::string> randomURLSafe(size_t n);
// The page the browser shows once the web site has sent it back to the launcher.
std::string callbackPage(const std::string& lang, bool signedIn);

// ---- Game start (launch.cpp)

// The elevated start through the system shell, the fallback when a plain start fails. Linux has
// none, so there it reports its error.
base::Status shellRunAs(const std::string& file, const std::string& folder,
                        const std::vector<std::string>& args);

}  // namespace detail
}  // namespace patcher
