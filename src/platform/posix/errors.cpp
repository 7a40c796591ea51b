/*
 * Turns errno values and std::error_code into errors of one wording, with FsError passing system
 * codes on to ErrnoError.
 */
#include "platform/posix/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file.h"

namespace platform {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  std::string msg = fmt::format("{} {}: {}", op, path, why);
  if (err == ENOENT) return base::Error(std::move(msg), ErrNotExist);
  return base::Error(std::move(msg));
}

base::Error FsError(std::string_view op, const std::filesystem::path& p, const std::error_code& ec) {
  // On POSIX both categories carry errno values, so a missing file gets ErrNotExist here too.
  // Other categories number differently and keep only their message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return ErrnoError(op, p.string(), ec.value());
  return base::Error(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

}  // namespace platform
