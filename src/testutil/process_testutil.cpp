/*
 * Starts programs from tests on POSIX systems, waits for them and collects how they ended.
 * RunProgram joins the steps: StartProgram spawns with output sent to files, WaitProgram reaps the
 * child within a limit, and the files are read back afterwards. RunTool adds a check for exit code
 * 0. WithDiskFullAt instead forks the test process itself to run a function under a file size
 * limit.
 */
#include "testutil/process_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/files_testutil.h"

extern char** environ;

namespace testutil {

namespace {

// A name in change replaces the inherited variable, and one without a value removes it. Inherited
// entries named in change are dropped first, so no name appears twice.
std::vector<std::string> environment(const Env& change) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (!change.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : change) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The final
// null ends the list for posix_spawn.
std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Exit ended(int status) {
  Exit r;
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

// Returns the child's pid, or -1 when it could not start. argv[0] must be a path, as PATH is not
// searched. An empty out or err leaves that stream shared with the test.
pid_t StartProgram(const Program& p) {
  if (p.argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!p.out.empty())
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One file for both streams is opened once and duplicated. Two separate opens would each have
  // their own offset and overwrite each other's text.
  if (!p.err.empty() && p.err == p.out) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (!p.err.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> argv = p.argv;
  std::vector<std::string> envs = environment(p.env);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not use -1. The temporary pointer arrays last
  // until the call is over.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cArgs(argv).data(), cArgs(envs).data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

Exit WaitProgram(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  if (pid <= 0) return {};  // waitpid would wait for any child
  int status = 0;
  if (!limit) {
    while (::waitpid(pid, &status, 0) < 0) {
      // A signal handled by the test interrupts the wait without the child having ended.
      if (errno != EINTR) return {};
    }
    return ended(status);
  }
  for (auto deadline = std::chrono::steady_clock::now() + *limit;;) {
    // WNOHANG answers 0 while the child still runs, so this polls every 10 ms until the deadline.
    // After SIGKILL the child is reaped too, so no zombie stays behind.
    if (::waitpid(pid, &status, WNOHANG) == pid) return ended(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      Exit r;
      r.timed_out = true;
      r.signal = SIGKILL;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Exit RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& scratch,
                std::chrono::seconds limit) {
  // Numbers the output files, so runs sharing a scratch folder do not overwrite each other's. The
  // folder must already exist.
  static int serial = 0;
  serial++;
  Program p{argv, env, scratch + "/run" + std::to_string(serial) + ".out",
            scratch + "/run" + std::to_string(serial) + ".err"};
  pid_t pid = StartProgram(p);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << (argv.empty() ? "nothing" : argv[0]);
    return {};
  }
  Exit r = WaitProgram(pid, limit);
  if (r.timed_out) {
    ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
    // Makes a check for exit code 0 fail after a timeout as well.
    r.code = -1;
  }
  r.out = ReadAll(p.out);
  r.err = ReadAll(p.err);
  return r;
}

void RunTool(const std::vector<std::string>& argv, const std::string& scratch) {
  Exit r = RunProgram(argv, {}, scratch);
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_EQ(r.code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// Gives 0 when f returned true, 1 when false and -1 when the child could not be run or died by a
// signal. f runs in the child, so its changes to memory and its gtest failures do not reach the
// test.
int WithDiskFullAt(rlim_t bytes, const std::function<bool()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing the process
    // The limit applies to each file, not to the total: with 4096, a file can reach 4096 bytes and
    // no more.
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

}  // namespace testutil
