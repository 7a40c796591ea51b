// The patch engine's settings (Config) and its handle (Client).
//
// One Client is built at start-up and then shared, read-only, by the window's thread and the
// background tasks. Its configuration never changes after New. The only mutable part is the
// default token store, which is made once under a lock on first use (tokenStore()).
//
// The Client's operations are declared here and defined in the file of their concern:
// documents.cpp (patch server documents), plan.cpp, download.cpp, run.cpp, verify.cpp,
// selfupdate.cpp, tokens.cpp, site.cpp, signin.cpp, launch.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace patcher {

struct Manifest;
struct Launcher;
struct News;
struct Status;
struct Plan;
struct State;
struct Progress;
struct VerifyReport;
struct Account;
struct SignInOptions;
class TokenStore;

struct Config {
  std::string Dir;     // the client folder
  std::string Server;  // patch server base URL, ends in "/"
  std::string Exe;     // game executable relative to Dir
  std::string Lang;    // the settings file's lang value, as written
  std::string Key;     // request-signing key bytes; empty: unsigned
  std::string Site;    // web site base URL, ends in "/"
};

inline constexpr char kSettingsFile[] = "ZorvaRO-Launcher.ini";
inline constexpr char kStateFile[] = "ZorvaRO-Launcher.state.json";
inline constexpr char kLegacySettingsFile[] = "tolvanex.ini";
inline constexpr char kLegacyStateFile[] = "tolvanex.state.json";

// Merges the command line, the settings file and the build's settings. Never fails.
Config LoadConfig(const std::string& dir, const std::string& defaultServer,
                  const std::string& defaultExe, const std::string& serverOption);
// Sets one key of the settings file, keeping every other line.
base::Status SetINIValue(const std::string& dir, const std::string& key, const std::string& value);

// Internal rules shared by several files (exposed for tests).
std::string first(std::initializer_list<std::string> texts);
std::string siteOf(const std::string& server);
std::vector<std::pair<std::string, std::string>> readINI(const std::string& path);
void adoptLegacyFiles(const std::string& dir);

// Byte progress of one transfer: (done, total).
using ByteProgress = std::function<void(int64_t, int64_t)>;
using ProgressFunc = std::function<void(const Progress&)>;
using VerifyProgress = std::function<void(int, int)>;

class Client {
 public:
  // Builds the handle: a signing patch-server client with a 60 s bound on response headers,
  // and a separate plain client for the web site. `tokens` stays unset.
  static std::shared_ptr<Client> New(patcher::Config cfg);
  // For tests: the same handle over given transports.
  Client(patcher::Config cfg, std::shared_ptr<base::http::Transport> patch,
         std::shared_ptr<base::http::Transport> site);

  patcher::Config Config() const { return cfg; }
  std::string exeName(const patcher::Manifest& m) const;

  // Patch server documents. get fails as soon as the body passes maxBytes (0: no bound).
  base::Result<std::string> get(const base::Context& ctx, const std::string& path,
                                std::chrono::milliseconds limit, size_t maxBytes) const;
  base::Result<patcher::Manifest> Manifest(const base::Context& ctx) const;
  base::Result<std::vector<patcher::News>> News(const base::Context& ctx) const;
  base::Result<patcher::Status> Status(const base::Context& ctx) const;

  // Install plan.
  patcher::Plan Plan(const patcher::State& state, const patcher::Manifest& m) const;
  bool hasGame(const patcher::Manifest& m) const;

  // Downloads.
  base::Status downloadFile(const base::Context& ctx, const std::string& rel,
                            const std::string& dest, int64_t size,
                            const ByteProgress& progress) const;

  // Patch run, state, verify, self-update.
  struct RunResult {
    int patches = 0;
    bool base = false;
  };
  // The counts are filled as far as the run got, also on error.
  base::Status Run(const base::Context& ctx, bool reset, const ProgressFunc& cb,
                   const patcher::Manifest& m, RunResult* out = nullptr) const;
  patcher::State LoadState() const;
  base::Status saveState(int applied, const std::string& base) const;
  base::Status Verify(const VerifyProgress& progress, const patcher::Manifest& m,
                      patcher::VerifyReport* report) const;
  base::Status UpdateSelf(const base::Context& ctx, const patcher::Launcher& l,
                          const std::string& exe, const ByteProgress& progress) const;
  bool Local() const;                                       // the patch server runs on this machine
  base::Status localize(const patcher::Manifest& m) const;  // point the client at it

  // Web site and accounts.
  std::shared_ptr<TokenStore> tokenStore() const;
  void SetTokenStore(std::shared_ptr<TokenStore> t);
  base::Status siteRequest(const base::Context& ctx, const std::string& method,
                           const std::string& path, const std::string& token,
                           const std::vector<std::pair<std::string, std::string>>* form,
                           base::Json* answer) const;
  base::Status siteCall(const base::Context& ctx, const std::string& method,
                        const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>* form,
                        base::Json* answer) const;
  base::Result<patcher::Account> Account(const base::Context& ctx) const;
  // (ticket, user)
  base::Result<std::pair<std::string, std::string>> GameTicket(const base::Context& ctx) const;
  base::Status SignOut(const base::Context& ctx) const;
  // The web site's display name of the signed-in account (possibly empty).
  base::Result<std::string> SignIn(const base::Context& ctx, const SignInOptions& opts) const;

  // Game start.
  base::Result<std::string> GameExe(const patcher::Manifest& m) const;
  base::Status Launch(const std::vector<std::string>& args, const patcher::Manifest& m) const;

  const base::http::Client& http() const { return http_; }
  const base::http::Client& siteHTTP() const { return siteHTTP_; }

 private:
  patcher::Config cfg;
  base::http::Client http_;
  base::http::Client siteHTTP_;
  mutable std::mutex tokensMu_;
  mutable std::shared_ptr<TokenStore> tokens_;
};

}  // namespace patcher
