// Starting the game. Nothing here is shared: the Client's part reads only its configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patcher/core.h"

namespace patcher {

// The game's command line after its own path: "-t:" ticket, user, "1", "zorva".
std::vector<std::string> GameArgs(const std::string& ticket, const std::string& user);

class ClientLaunch : public virtual ClientCore {
 public:
  // The game's executable inside the client folder, as exeName names it; fails when it is not
  // there or the name leads outside the folder.
  base::Result<std::string> GameExe(const patcher::Manifest& m) const;
  // Starts the game with args in the client folder, not waited for; a plain start that fails
  // is tried once more elevated.
  base::Status Launch(const std::vector<std::string>& args, const patcher::Manifest& m) const;
};

}  // namespace patcher
