#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/file.h"
#include "platform/posix/errors.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "base/scope.h"

extern char** environ;

namespace platform {

std::string LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : base::Split(path, ':')) {
    std::string cand = (dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
  }
  return "";
}

namespace {

// A Windows program starts with "MZ"; on Linux it runs through wine, as players run the game.
bool isWindowsProgram(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2];
  bool mz = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  ::close(fd);
  return mz;
}

}  // namespace

base::Status StartProcess(const std::vector<std::string>& given, const ProcessOptions& opts) {
  if (given.empty()) return base::Fail("start: no program");
  std::vector<std::string> args = given;
  if (isWindowsProgram(args[0])) args.insert(args.begin(), "wine");
  std::string prog = LookPath(args[0]);
  if (prog.empty()) return base::Failf("start {}: executable file not found in $PATH", args[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  base::ScopeExit destroy{[&] { posix_spawn_file_actions_destroy(&fa); }};
  if (!opts.inheritStdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.dir.empty()) {
    // glibc 2.29+ has this; it changes the child's folder without touching ours.
    if (int e = posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str()); e != 0) {
      return base::Fail(ErrnoError("start", prog, e));
    }
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group keeps the game alive when the launcher's terminal goes away. A child
  // that shares our streams (the restarted launcher) stays in the terminal's foreground group,
  // or its first read from the terminal would stop it.
  if (!opts.inheritStdio) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int e = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return base::Fail(ErrnoError("start", prog, e));
  // Not waited for: the child is reaped by init once the launcher exits. Reap it here when it
  // ends first, so no zombie lingers while the window is still open.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Status StartElevated(const std::string& exe, const std::vector<std::string>&,
                           const std::string&) {
  return base::Failf("start {} as administrator: not supported on this system", exe);
}

base::Status OpenWithDefault(const std::string& target) {
  std::string opener = LookPath("xdg-open");
  if (opener.empty()) return base::Fail("xdg-open: executable file not found in $PATH");
  return StartProcess({opener, target});
}

}  // namespace platform
