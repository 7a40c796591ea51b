// mkpatch publish: puts one patch, full client or launcher build into a published folder (the
// folder the patch server serves: manifest.json and files/) while players may be fetching from
// it. The file goes in place first and manifest.json is replaced last, in one rename, so every
// manifest a player can see names only complete files whose sizes and SHA-256 sums match.
//
// One publish runs at a time per folder (a lock on the folder); a failed one leaves the folder
// as it was, and one killed part way leaves at most a staging file whose name begins with a dot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "mkpatch.h"
#include "parallel.h"
#include "sign.h"

namespace mkpatch {

enum class ReleaseKind { kPatch, kBase, kLauncher };

struct Release {
  ReleaseKind kind = ReleaseKind::kPatch;
  std::string root;    // the published folder
  std::string source;  // a folder to pack, or a finished .grf, .zip or launcher build
  // The name under files/; empty: pNNNN.grf, client-<first 12 digits of the SHA-256>.zip, or
  // the launcher build's own name with "-<version>" before its extension.
  std::string name;
  PatchInfo patch;
  BaseInfo base;
  std::string launcherVersion;
  std::optional<std::string> gameExe, clientVersion;
  // The folder may have no manifest.json yet: the first release into it.
  bool init = false;
  // Check and report everything, but write nothing into the folder.
  bool dryRun = false;
  // How long to wait for another publish in the same folder to finish.
  std::chrono::seconds wait{0};
  std::optional<minisig::SecretKey> signingKey;  // -sign: writes manifest.json.minisig too
  // -expires: how long the signature vouches for the manifest; none: no "expires". Only a
  // signed publish writes it.
  std::optional<std::chrono::seconds> lifetime = kDefaultLifetime;
  std::optional<std::vector<std::string>> mirrors;  // -mirrors: replaces the manifest's list
  // -sign-later: the folder goes on being signed, with the minisign tool after this publish:
  // the manifest is written without a signature, and the old one, which no longer matches, goes.
  bool signLater = false;
  // -new-top-level: a patch may bring a folder or file that the full client does not have at
  // its top (otherwise refused as a likely typo that would stay in every install).
  bool newTopLevel = false;
  std::optional<ParallelChange> parallel;           // -parallel and its values
};

struct Published {
  std::string file;  // relative to the published folder, e.g. "files/p0004.grf"
  int64_t size = 0;
  std::string sha256;
  bool existed = false;              // the same bytes were already there under that name
  std::string platform;              // a launcher build's: "windows-x64" or "linux-x64"
  std::vector<std::string> changes;  // a dry run's: what the manifest would gain or change
  std::string signedWith;            // the key ID that signed the manifest (-sign)
};

base::Result<Published> Publish(const Release& r);

// Makes root a published folder with an empty manifest.json; refuses one that has a manifest.
base::Status Init(const std::string& root);

// `mkpatch resign`: signs root's manifest.json again with a new "expires" (now + lifetime) and
// a version one higher, touching no other file, so that a timer can keep a release fresh. The
// manifest must verify against key as it stands: the timer never vouches for bytes that
// someone else put there. Returns the new version.
base::Result<int64_t> Resign(const std::string& root, const minisig::SecretKey& key,
                             std::optional<std::chrono::seconds> lifetime,
                             std::chrono::seconds wait);

// Checks that every file manifest.json names (base, patches, launcher) is in the folder with
// the size and SHA-256 the manifest gives; returns how many files it checked.
base::Result<int> CheckFolder(const std::string& root);

// `mkpatch publish ...` and `mkpatch check ...` (args[0] is the command).
base::Status RunPublish(const std::vector<std::string>& args, std::ostream& out);
extern const char kPublishUsage[];

}  // namespace mkpatch
