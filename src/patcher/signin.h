// The browser sign-in: a short-lived listener on the loopback address, the web site's authorize
// page with a PKCE challenge and a random state, the one-time code that comes back to the
// listener, and its exchange for the token that is then kept in the token store.
//
// The listener's handler runs on the server's own threads; it reads only values fixed before
// it starts and hands at most one answer to the waiting sign-in through a one-place queue,
// never waiting on it. Each connection has its own thread and RequestWait (ten seconds) in all to
// send its request, so other programs that connect and dawdle can neither hold the listener nor
// keep the browser's redirect waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patcher/client.h"

namespace patcher {

struct SignInOptions {
  std::string Device;  // sent as "device"; the front ends pass DeviceName()
  std::string Lang;    // "en": English authorize and callback pages; anything else: Arabic
  // Shows the authorize URL to the player; empty: nothing is opened, the sign-in only waits.
  std::function<base::Status(const std::string& url)> Open;
  // How long the sign-in waits for the browser to come back.
  std::chrono::milliseconds Wait = std::chrono::minutes(10);
  // How long the listener gives one connection to send its whole request.
  std::chrono::milliseconds RequestWait = std::chrono::seconds(10);
};

inline constexpr base::ErrorId ErrSignInCancelled{"sign-in was cancelled in the browser"};

// The browser sign-in. On success the token is stored and the web site's display name of the
// account (possibly empty) returned.
base::Result<std::string> SignIn(const Client& c, const base::Context& ctx,
                                 const SignInOptions& opts);

// The computer's host name; empty when unknown.
std::string DeviceName();
// Opens a web address in the default browser; anything but http:// and https:// is refused.
base::Status openURL(const std::string& url);

}  // namespace patcher
