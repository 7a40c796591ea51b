// The highest signed manifest version this user's launcher has accepted from one patch server,
// kept in the user's own settings folder beside the sign-in tokens. The state file keeps the
// same number per client folder; this copy follows the player into a fresh install or a second
// client folder, so a host cannot hand either an older release than the player already had.
//
// The file is rewritten whole through a temporary file; launchers of one user may share it, and
// the last writer wins, never lowering the number it read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace patcher {

// <roaming>/ZorvaRO/manifest-<host_port>-<12 hex digits of the URL's SHA-256>.version: one file
// per patch server URL, readable by name for whoever looks into the folder.
std::string UserFloorFile(const std::string& server);

// The version kept in path; none when the file is missing or does not hold a number.
std::optional<int64_t> ReadFloor(const std::string& path);

// Keeps version in path unless the file already holds one as high.
base::Status RaiseFloor(const std::string& path, int64_t version);

}  // namespace patcher
