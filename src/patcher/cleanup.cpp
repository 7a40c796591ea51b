
#include <chrono>
#include <thread>

#include "patcher/selfupdate.h"
#include "platform/file.h"

namespace patcher {

void CleanupSelfUpdate(const std::string& exe) {
  // Missing files are the normal case. Right after a restart the previous build may still be
  // ending from ".old", and Windows keeps a running program's file: give it a moment, then
  // leave the file for a later start.
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 1500ms;;) {
    auto st = platform::RemoveIfExists(exe + ".old");
    if (st || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const char* suffix : {".new", ".new.part", ".new.rpart.ranges", ".new.rpart"})
    (void)platform::RemoveIfExists(exe + suffix);
}

}  // namespace patcher
