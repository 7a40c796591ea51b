// The manifest's "parallel" object from the owner's side: whether players fetch large files in
// ranges over several connections (and from every mirror at once), and with what settings.
// A publish changes it only when told to, as with the mirror list; otherwise the folder's
// manifest keeps what it had.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mkpatch.h"

namespace mkpatch {

// The launcher's defaults, and the bounds it holds the values to. mkpatch refuses values
// outside them rather than publish a setting that players would not follow as written.
inline constexpr int64_t kParallelConnections = 4;
inline constexpr int64_t kParallelRangeSize = 8 << 20;
inline constexpr int64_t kParallelMinSize = 32 << 20;
inline constexpr int64_t kMaxConnections = 8;
inline constexpr int64_t kMinRangeSize = 1 << 20, kMaxRangeSize = 64 << 20;
inline constexpr int64_t kMinMinSize = 1 << 20;

// What a publish does to the object: off removes it; otherwise it is made when missing (with
// the defaults written out) and each value given replaces its field.
struct ParallelChange {
  bool off = false;
  std::optional<int64_t> connections, rangeSize, minSize;
};

// The publish options that set it.
inline const std::set<std::string> kParallelOptions = {"-parallel", "-connections", "-range-size",
                                                       "-min-size"};

// Reads those options (sizes in bytes, or with k or m for KiB and MiB); none given: nullopt.
// Values out of bounds and "-parallel off" beside a value are usage errors.
base::Result<std::optional<ParallelChange>> ParallelOptions(const Parsed& p);

// Applies c to manifest m.
void ApplyParallel(nlohmann::ordered_json& m, const ParallelChange& c);

}  // namespace mkpatch
