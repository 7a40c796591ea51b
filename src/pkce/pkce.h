// The PKCE challenge of the browser sign-in (S256): the launcher keeps a random verifier and
// shows the web site only its hash, so a code intercepted on the way back is useless alone.
#pragma once

#include <string>
#include <string_view>

namespace pkce {

// Unpadded base64url (URL-safe alphabet, no "=").
std::string EncodeBase64URL(std::string_view bytes);

// The S256 challenge of a verifier: base64url of the SHA-256 of its ASCII text (43 characters).
std::string Challenge(std::string_view verifier);

}  // namespace pkce
