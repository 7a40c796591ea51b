// The owner's signature over manifest.json, for a launcher built with manifest keys: the exact
// bytes are checked before anything decodes them, a signed manifest past its "expires" is
// refused, and so is one older than a manifest this folder, or this user's launcher in any
// folder, has already accepted from the same patch server: a host that keeps serving an old
// release, or serves it to a fresh install, cannot hold players back.
//
// Pure functions over a fetch callback; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "minisig/minisig.h"
#include "patcher/client.h"

namespace patcher {

inline constexpr char kSignatureDocument[] = "manifest.json.minisig";

// A manifest the run refuses for its signature (missing, malformed, another key, other bytes).
inline constexpr base::ErrorId ErrManifestNotSigned{
    "manifest.json is not signed by the server's owner"};

// A signed manifest whose expiry has passed, or one that carries none where the build asks for
// one: the host is serving a release the owner no longer vouches for.
inline constexpr base::ErrorId ErrManifestExpired{"manifest.json has expired"};

// Fetches one document of the patch server (its relative path, a cap on its size).
using FetchDocument =
    std::function<base::Result<std::string>(const std::string& path, size_t maxBytes)>;

// The manifest's bytes once the signature beside it verifies with one of keys. A publish puts
// the two files in place one after the other, so a pair that does not match is read again once
// after pause before the run is refused. A failed fetch of the manifest itself is returned
// unchanged (the caller says the server cannot be reached); every other failure names the
// manifest and is ErrManifestNotSigned. A trusted comment that names a file ("file:notes.json")
// must name manifest.json: the owner may sign other files with the same key.
base::Result<std::string> FetchSignedManifest(const base::Context& ctx, const FetchDocument& fetch,
                                              std::span<const minisig::PublicKey> keys,
                                              size_t manifestMax, std::chrono::milliseconds pause);

// Refuses a signed manifest whose version is below the highest this folder accepted (seen).
base::Status CheckManifestVersion(int64_t version, int64_t seen);

// The clocks a signed manifest's expiry is judged by, in Unix seconds: the player's, and the
// patch server's when the launcher has learnt it (from request signing). The later of the two
// counts, so a host can make a manifest look older by lying about its time, never fresher.
struct Clocks {
  int64_t player = 0;
  std::optional<int64_t> server;
};

// Refuses a manifest whose expires is not after the later clock (ErrManifestExpired, naming the
// dates), and one without expires when required is set. A player's clock that alone puts the
// manifest past its expiry is named as the thing to fix.
base::Status CheckFreshness(const base::Time& expires, bool required, const Clocks& now);

// The checks of a signed manifest once it has been decoded: freshness, then the version floors
// of the folder and of the user; when the Config says so, the version is kept in both.
base::Status AcceptSignedManifest(const Client& c, int64_t version, const base::Time& expires);

}  // namespace patcher
