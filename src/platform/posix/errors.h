// The wording of a failed system call, shared by the POSIX side of the platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// "<op> <path>: <reason>" with the reason in lower case; ENOENT carries ErrNotExist.
base::Error ErrnoError(std::string_view op, const std::string& path, int err);

}  // namespace platform
