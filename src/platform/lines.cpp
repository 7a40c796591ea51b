// Line by line through the platform's files, so that settings in a client folder with a Korean
// or accented name are read on Windows as well (the C library's fopen would take the path in
// the ANSI code page).
#include "platform/file.h"

namespace platform {

base::Status ForEachLine(const std::string& path, size_t maxLine,
                         const std::function<void(std::string_view)>& fn) {
  File f = TRY(Open(path, Mode::kRead));
  std::string line;
  char buf[16384];
  for (;;) {
    size_t n = TRY(f.Read(buf, sizeof buf));
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        fn(line);
        line.clear();
        continue;
      }
      if (line.size() == maxLine) return {};
      line.push_back(buf[i]);
    }
  }
  if (!line.empty()) fn(line);
  return {};
}

}  // namespace platform
