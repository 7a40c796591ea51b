// Starting the game. Nothing here is shared: Launch reads only the Client's configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace patcher {

// The elevated start through the system shell, the fallback when a plain start fails. Linux has
// none, so there it reports its error.
base::Status shellRunAs(const std::string& file, const std::string& folder,
                        const std::vector<std::string>& args);

}  // namespace patcher
