// The game server's web site: who is signed in, the one-time game ticket, the browser sign-in
// (signin.h has its options and the listener's contract), sign-out.
//
// Every call goes through the Client's plain web-site HTTP client and carries the stored token.
// The request layer keeps no state of its own, so calls may run on several threads at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "patcher/client.h"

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

// The web site calls. Each is bounded to 20 s within the caller's scope.
base::Result<Account> FetchAccount(const Client& c, const base::Context& ctx);
// Fails unless both the ticket and the user are given.
base::Result<Ticket> GameTicket(const Client& c, const base::Context& ctx);
base::Status SignOut(const Client& c, const base::Context& ctx);

}  // namespace patcher
