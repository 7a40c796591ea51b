// The game server's web site: who is signed in, the one-time game ticket, the browser sign-in
// (signin.h has its options and the listener's contract), sign-out.
//
// Every call goes through the Client's plain web-site HTTP client and carries the stored token.
// The request layer keeps no state of its own, so calls may run on several threads at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "patcher/core.h"
#include "patcher/signin.h"

namespace patcher {

struct Account {
  std::string Name;  // "name": the display name
};
base::Status FromJSON(const base::Json& j, Account& a);

struct Ticket {
  std::string Ticket;  // "ticket": one-time, passed to the game
  std::string User;    // "user": the account's user name for the game's command line
};
base::Status FromJSON(const base::Json& j, patcher::Ticket& t);

// No stored token, or the web site answered 401.
inline constexpr base::ErrorId ErrNotSignedIn{"the launcher is not signed in"};
// The web site answered 403.
inline constexpr base::ErrorId ErrBlocked{"this account may not play right now"};

using Form = std::vector<std::pair<std::string, std::string>>;

// The Client's web site calls. Each is bounded to 20 s within the caller's scope.
class ClientSite : public virtual ClientCore {
 public:
  // One request with the given token (empty: none); a form, when given, is the body. The answer,
  // when given, gets the decoded JSON of a 2xx answer with a body.
  base::Status siteRequest(const base::Context& ctx, const std::string& method,
                           const std::string& path, const std::string& token, const Form* form,
                           base::Json* answer) const;
  // siteRequest with the stored token; a token the web site refuses is forgotten.
  base::Status siteCall(const base::Context& ctx, const std::string& method,
                        const std::string& path, const Form* form, base::Json* answer) const;

  base::Result<patcher::Account> Account(const base::Context& ctx) const;
  // Fails unless both the ticket and the user are given.
  base::Result<patcher::Ticket> GameTicket(const base::Context& ctx) const;
  base::Status SignOut(const base::Context& ctx) const;
  // The browser sign-in. On success the token is stored and the web site's display name of the
  // account (possibly empty) returned.
  base::Result<std::string> SignIn(const base::Context& ctx, const SignInOptions& opts) const;
};

}  // namespace patcher
