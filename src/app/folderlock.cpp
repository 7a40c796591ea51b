/*
 * Keeps the lock and its folder's path in one process-wide record; unlocking drops only the lock,
 * so relocking can reuse the path.
 */
#include "app/folderlock.h"

#include <optional>

#include "launcherfile/launcherfile.h"
#include "platform/file.h"

namespace app {
namespace {

struct Held {
  std::string dir;
  std::optional<platform::FolderLock> lock;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

base::Status LockClientFolder(const std::string& dir) {
  TRY(platform::MakeDirs(dir));
  auto lock = platform::LockFolder(dir, launcherfile::kLockFile);
  if (!lock) {
    if (base::Is(lock.error(), platform::ErrLocked)) return base::Fail(kFolderBusy);
    return base::Fail(std::move(lock).error());
  }
  held().dir = dir;
  held().lock.emplace(*std::move(lock));
  return {};
}

void UnlockClientFolder() { held().lock.reset(); }

base::Status RelockClientFolder() {
  // Succeeds without locking anything while the lock is still held, or when no earlier
  // LockClientFolder call got far enough to record a folder.
  if (held().lock || held().dir.empty()) return {};
  return LockClientFolder(held().dir);
}

}  // namespace app
