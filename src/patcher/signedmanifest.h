// The owner's signature over manifest.json, for a launcher built with manifest keys: the exact
// bytes are checked before anything decodes them, and a signed manifest older than one the
// folder has already accepted is refused, so a replayed old release cannot hold players back.
//
// Pure functions over a fetch callback; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "minisig/minisig.h"

namespace patcher {

inline constexpr char kSignatureDocument[] = "manifest.json.minisig";

// A manifest the run refuses for its signature (missing, malformed, another key, other bytes).
inline constexpr base::ErrorId ErrManifestNotSigned{
    "manifest.json is not signed by the server's owner"};

// Fetches one document of the patch server (its relative path, a cap on its size).
using FetchDocument =
    std::function<base::Result<std::string>(const std::string& path, size_t maxBytes)>;

// The manifest's bytes once the signature beside it verifies with one of keys. A publish puts
// the two files in place one after the other, so a pair that does not match is read again once
// after pause before the run is refused. A failed fetch of the manifest itself is returned
// unchanged (the caller says the server cannot be reached); every other failure names the
// manifest and is ErrManifestNotSigned.
base::Result<std::string> FetchSignedManifest(const base::Context& ctx, const FetchDocument& fetch,
                                              std::span<const minisig::PublicKey> keys,
                                              size_t manifestMax, std::chrono::milliseconds pause);

// Refuses a signed manifest whose version is below the highest this folder accepted (seen).
base::Status CheckManifestVersion(int64_t version, int64_t seen);

}  // namespace patcher
