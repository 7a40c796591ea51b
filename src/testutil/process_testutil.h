// Runs programs from tests: starts a child with its outputs in files, waits for it with a time
// limit, and collects what it wrote and how it ended. Also runs code in a child whose disk
// "fills up". POSIX only: the tests that start programs run on Linux.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// Changes to this process's environment for a child: a value replaces or adds the variable,
// nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// What to start. Standard input is always /dev/null (the launcher's failure report waits for a
// line there).
struct Program {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Env env;
  std::string out;  // file for standard output; empty: this process's
  std::string err;  // file for standard error; empty: this process's; equal to out: that file
};

struct Exit {
  int code = -1;   // the exit status; -1 when it did not start, was killed or ran out of time
  int signal = 0;  // the signal that ended it
  bool timed_out = false;
  std::string out, err;  // what it wrote, when RunProgram collected it

  // The shell's figure: the exit status, or 128 + the signal.
  int ShellCode() const { return signal != 0 ? 128 + signal : code; }
};

// The process id, or -1 when it cannot start.
pid_t StartProgram(const Program& p);
// Waits for the child to end; after limit it is killed (SIGKILL) and reported as timed out. A
// pid that StartProgram refused (-1) gives code -1.
Exit WaitProgram(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Starts argv with env, its outputs in files under scratch, and waits at most limit; a program
// that does not start or runs out of time is a test failure.
Exit RunProgram(const std::vector<std::string>& argv, const Env& env, const std::string& scratch,
                std::chrono::seconds limit = std::chrono::seconds(90));

// Runs a tool that builds a test's fixture (mkpatch, say) in scratch. Anything but exit 0
// fails the test, with the tool's first argument and what it wrote to standard error; wrap the
// call in ASSERT_NO_FATAL_FAILURE to stop there.
void RunTool(const std::vector<std::string>& argv, const std::string& scratch);

// Runs f as if the disk filled up under it: in a forked child with a file size limit, so a write
// past the limit fails with EFBIG part way through, as one would with ENOSPC, while the test
// process keeps writing freely. 0 when f returned true, 1 when it returned false, -1 when the
// child did not exit normally.
int WithDiskFullAt(rlim_t bytes, const std::function<bool()>& f);

}  // namespace testutil
