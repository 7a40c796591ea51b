// The owner's side of signed manifests and mirrors: the secret key that signs manifest.json,
// the pair of files a publish puts in place, the manifest's "version" and "mirrors", and the
// check of a mirror's copy of files/.
//
// The password of an encrypted key comes from the environment or a file, never from the
// command line (where other users and shell histories see it), and is never printed.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "minisig/minisig.h"

namespace mkpatch {

inline constexpr char kSignatureName[] = "manifest.json.minisig";
inline constexpr char kPasswordEnv[] = "ZORVA_SIGN_PASSWORD";

// Reads the secret key of `-sign FILE`. An encrypted key's password is the first line of
// passwordFile when one is given, else the environment variable ZORVA_SIGN_PASSWORD.
base::Result<minisig::SecretKey> LoadSigningKey(const std::string& keyFile,
                                                const std::string& passwordFile);

// The value of `-mirrors`: base URLs separated by commas or white space, each http(s) with a
// host and ending in "/" (one is added when missing). An empty text is an empty list.
base::Result<std::vector<std::string>> ParseMirrors(const std::string& list);

// What every publish does to the manifest besides its own entry: "mirrors" when given, and
// "version" one above the published manifest's (so a launcher can refuse an older signed
// manifest) unless nothing else changed, so that running a publish again after it was killed
// past its rename ends with the same manifest as one uninterrupted run. "expires" does not count
// as a change: a signed publish renews it every time.
void StampManifest(nlohmann::ordered_json& m, const std::string& root,
                   const std::optional<std::vector<std::string>>& mirrors);

// How long a signature vouches for a manifest when the owner says nothing: long enough that a
// missed day of the re-sign timer strands nobody, short enough that a host cannot hold players
// on an old release for more than two weeks.
inline constexpr std::chrono::seconds kDefaultLifetime = std::chrono::days(14);

// The value of `-expires`: a whole number of days, hours or minutes ("14d", "36h", "90m"), or
// "none" for no expiry (nullopt).
base::Result<std::optional<std::chrono::seconds>> ParseLifetime(const std::string& text);

// Sets the manifest's "expires" to now plus lifetime (whole seconds, UTC), or removes it.
void SetExpiry(nlohmann::ordered_json& m, std::optional<std::chrono::seconds> lifetime);

// Puts manifest.json (text) and, with a key, manifest.json.minisig into root. Both are written
// and synced under temporary names first; the signature goes in place just before the manifest,
// so the two differ only for an instant, which a launcher rides out by reading again. Without a
// key, a folder that holds a signature is refused: the new manifest would not match it and
// every signed launcher would stop.
base::Status PlaceManifest(const std::string& root, const std::string& text,
                           const minisig::SecretKey* key);

// `mkpatch check <root> -mirror URL`: fetches every file the manifest names from the mirror and
// compares size and SHA-256; lists each problem on out and fails when there was one.
base::Result<int> CheckMirror(const std::string& root, const std::string& mirror,
                              std::ostream& out);

}  // namespace mkpatch
