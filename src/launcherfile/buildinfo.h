// What a launcher build was made with, carried inside the executable as one text block: the
// build's -build-info option prints it, and mkpatch reads it from the file without running it
// (a Windows build on Linux, a build made on another machine), so a release is judged by what
// is really in the file and not by what its maker remembers.
//
// The block never holds the request-signing key; the manifest keys in it are public keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcherfile {

// The block's first line; the block ends with a line "end;".
inline constexpr char kBuildInfoTag[] = "zorva-launcher-build-info:";

struct BuildInfo {
  std::string version;  // as configured; empty: none given
  std::string server;   // as configured; empty: the loopback fallback
  std::string site;     // as configured; empty: beside the patch server
  bool signsRequests = false;
  std::vector<std::string> manifestKeys;  // the base64 key lines of the owner's minisign.pub files
};

// The report -build-info prints, one setting a line: what the build is and whether it signs
// its requests and checks manifests (the manifest keys by key ID). Never a key. version and
// server should hold the values the build really uses (its fallbacks filled in).
std::string Report(const BuildInfo& info, std::string_view platform);

// Reads a block that starts at its tag. Fails when it is not a whole block.
base::Result<BuildInfo> ParseBuildInfo(std::string_view block);

// The block inside a launcher file; nothing when the file carries none (a build from before
// the block, or not a launcher at all).
base::Result<std::optional<BuildInfo>> ReadBuildInfo(const std::string& path);

}  // namespace launcherfile
