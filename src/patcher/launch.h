// Starting the game. Nothing here is shared: it reads only the Client's configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patcher/client.h"

namespace patcher {

struct Manifest;

// The game's command line after its own path: "-t:" ticket, user, "1", "zorva".
std::vector<std::string> GameArgs(const std::string& ticket, const std::string& user);

// The game's executable inside the client folder, as the configured name or else the manifest
// names it; fails when it is not there or the name leads outside the folder.
base::Result<std::string> GameExe(const Client& c, const Manifest& m);
// Starts the game with args in the client folder, not waited for; a plain start that fails is
// tried once more elevated.
base::Status Launch(const Client& c, const std::vector<std::string>& args, const Manifest& m);

}  // namespace patcher
