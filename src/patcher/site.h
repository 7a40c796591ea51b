// The game server's web site: who is signed in, the one-time game ticket, sign-out.
//
// Every call goes through the Client's plain web-site HTTP client and carries the stored token.
// The request layer keeps no state of its own, so calls may run on several threads at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

// application/x-www-form-urlencoded: pairs sorted by key, values escaped, spaces as "+".
std::string encodeForm(Form form);
// Decodes a JSON answer into a record, treating null as an empty record.
template <class T>
base::Status decodeAnswer(const base::Json& j, T& out) {
  if (j.is_null()) return {};
  return base::DecodeValue(j, out);
}

}  // namespace patcher
