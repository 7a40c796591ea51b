// The front ends' launcher update: replace the executable with the newer build the manifest
// announces and start that build in place of this process.
//
// SetOriginalArgs is called once by main before any other thread starts; the arguments are
// read-only afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patcher/patcher.h"

namespace app {

// A line for the player: a mirror failed and the next source is tried.
using MirrorNote = std::function<void(const std::string&)>;

// Keeps the command line so that a restarted build gets the same arguments.
// args are the words after the program name.
void SetOriginalArgs(std::vector<std::string> args);
// The arguments as given to SetOriginalArgs.
const std::vector<std::string>& OriginalArgs();

// Updates the launcher when the manifest announces a newer build and starts the new build
// with this process's arguments. True when it did: the caller then ends this process
// normally. On an error the running build can carry on.
// The download comes from sources, which the run after it goes on using (failed mirrors stay
// out); note hears of a mirror that failed.
base::Result<bool> selfUpdate(const base::Context& ctx, const patcher::Client& client,
                              const patcher::ByteProgress& progress, const patcher::Manifest& m,
                              patcher::Sources* sources = nullptr,
                              const MirrorNote& note = nullptr);

// selfUpdate with its inputs spelled out, for tests: own version, the executable to replace
// and the arguments to restart it with.
base::Result<bool> selfUpdateAt(const base::Context& ctx, const patcher::Client& client,
                                const patcher::ByteProgress& progress, const patcher::Manifest& m,
                                const std::string& version, const base::Result<std::string>& exe,
                                const std::vector<std::string>& args,
                                patcher::Sources* sources = nullptr,
                                const MirrorNote& note = nullptr);

}  // namespace app
