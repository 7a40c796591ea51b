// Runs code as if the disk filled up under it, for tests only: a forked child with a file size
// limit, so that a write past the limit fails with EFBIG part way through, as one would with
// ENOSPC, while the test process itself keeps writing freely.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace base::testing {

// 0 when f returned true, 1 when it returned false, -1 when the child did not exit normally.
inline int WithDiskFullAt(rlim_t bytes, const std::function<bool()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing the process
    struct rlimit r {
      bytes, bytes
    };
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace base::testing
