// How far the client folder is patched, as kept in the state file.
//
// A State is a plain value. The patch run writes the state file, one run at a time; the fetch
// of a signed manifest may raise the kept manifest version while a run goes on, so the writes of
// this process take turns and never lower that version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "patcher/client.h"

namespace patcher {

struct State {
  int Applied = 0;   // "applied": the highest patch number applied to (or covered by) the folder
  std::string Base;  // "base": the full client's File the folder was installed from; may be empty
  // "unpacking": the full client's File while it is being unpacked into the folder; empty
  // otherwise. A run killed half-way through unpacking leaves the game's executable in place
  // next to a partial client, which would otherwise look like a finished install.
  std::string Unpacking;
  // "manifest_version": the highest version of a signed manifest accepted for this folder; a
  // signed manifest below it is an old release served again, and refused. None until one was.
  std::optional<int64_t> ManifestVersion{};

  friend bool operator==(const State&, const State&) = default;
};

// The state a run that starts over (-reset, the window's repair) plans from: nothing counted as
// installed, but a full client left half-unpacked is still known to be so.
State StartingOver(const State& saved);

// The state file's text: one compact JSON object, "applied" first, the other keys only when
// they are not empty.
std::string EncodeState(const State& s);
// Reads what can be read; a damaged file gives at worst the empty state.
State DecodeState(std::string_view text);
// Replaces the state file of dir through a temporary file, so a crash leaves the old or the
// new state and never a torn one. A higher manifest version already in the file is kept.
base::Status WriteState(const std::string& dir, const State& s);
// Keeps version as the folder's manifest version unless the file holds one as high; the rest of
// the state stays as it is.
base::Status RecordManifestVersion(const std::string& dir, int64_t version);
// The stored state of the Client's folder; the empty state when there is none or it cannot be
// read.
State LoadState(const Client& c);

}  // namespace patcher
