// The kill test. Serves a full client and patches from 127.0.0.1, installs them once without
// interruption, then installs them again into fresh folders, each time killing the installing
// process (SIGKILL) at one point: at chosen progress reports (every phase of every step:
// download, verify, unpack, apply, done) and at moments spread over the run's duration (which
// land inside downloads, hashing, unpacking, merges and state writes). After each kill a new
// run must succeed and leave the client folder, state file included, byte for byte as the
// uninterrupted run did, without stray temporary files.
//
// With --sweep, the points are exact instead: a smaller client is installed once per system
// call that changes files (open, write, rename, unlink and the like), killed by strace at the
// N-th such call, for every N until a run gets through whole. A kill between any
// two changes to the folder is then covered, which timed kills only reach by luck. The same
// sweep then runs over the launcher's self-update, after each kill of which a launcher must
// still be there to start, and over a full client that the manifest has fetched in ranges over
// several connections, whose finished ranges a killed run leaves for the next.
//
// With --syncs, no run is killed: strace records the system calls of a fresh install, an update
// and a self-update, and the test fails when a rename that commits a file inside the client
// folder is not preceded by a sync of that file after its last write, or when the state file
// is committed while a file the run wrote is not yet on the disk or a committed name's folder
// not yet synced. That is what a power cut, unlike a kill, would lose.
//
// Usage: killtest <path of killtest_child> [--sweep | --syncs <path of strace>]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "launcherfile/executable_testutil.h"
#include "patcher/run_testutil.h"
#include "testutil/process_testutil.h"

namespace {

using namespace patcher::testing;
using Clock = std::chrono::steady_clock;

// Content that deflate shrinks to about half, like game data.
std::string content(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 3 == 0 ? rng() : 'a' + i % 17);
  return s;
}

// The launcher's own file before and after a self-update.
// Linux programs as far as their headers go: the launcher installs no build it cannot start.
const std::string kOldLauncher = launcherfile::testing::elfBytes({}, "launcher build 1"),
                  kNewLauncher = launcherfile::testing::elfBytes({}, "launcher build 2");

struct Fixture {
  std::string manifest;
};

// scale divides file counts and sizes, keeping every name that the patches refer to. ranged
// publishes only the full client, with 2 MiB more that nothing shrinks, and asks for it in 1 MiB
// ranges over three connections.
Fixture publish(FileServer& srv, const std::string& work, int scale, bool ranged = false) {
  std::mt19937 rng(42);
  auto count = [scale](int n) { return std::max(n / scale, 6); };
  auto size = [scale](size_t n) { return n / scale; };
  base::Json m = base::Json::object();
  m["version"] = 1;
  m["game_exe"] = "game.exe";

  // The full client: the game, its base archive and a few hundred loose files.
  std::vector<ZipEntry> entries{ZFile("game.exe", "MZ" + content(rng, size(300000)), 1600000000)};
  std::vector<std::pair<std::string, std::string>> base;
  for (int i = 0; i < count(60); i++)
    base.emplace_back("data\\base" + std::to_string(i) + ".txt", content(rng, size(20000)));
  WriteGRF(work + "/data.grf", base);
  entries.push_back(ZFile("data.grf", ReadAll(work + "/data.grf"), 1600000000));
  entries.push_back(ZDir("System/"));
  for (int i = 0; i < count(150); i++) {
    entries.push_back(ZFile("System\\file" + std::to_string(i) + ".lub",
                            content(rng, size(20000 + 97 * i)), 1600000000 + i));
  }
  entries.push_back(ZFile("BGM/theme.mp3", content(rng, size(2 << 20)), 1600000000));
  if (ranged) {
    std::string noise(2 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    entries.push_back(ZFile("BGM/intro.mp3", noise, 1600000000));
    m["parallel"] = {{"connections", 3}, {"range_size", 1 << 20}, {"min_size", 1 << 20}};
  }
  WriteZip(work + "/full.zip", entries);
  std::string zip = ReadAll(work + "/full.zip");
  int64_t unpacked = 0;
  for (const auto& e : entries) unpacked += static_cast<int64_t>(e.content.size());
  srv.Put("files/full.zip", zip);
  m["base"] = {
      {"file", "full.zip"},   {"sha256", Sha256Hex(zip)}, {"size", zip.size()},
      {"unpacked", unpacked}, {"files", entries.size()},  {"created", "2024-01-01T00:00:00Z"},
      {"through", 1}};

  // Patches: 1 is covered by the full client; the others merge data files (new, replaced and
  // deleted), write and delete loose files, and bring the file that the closing step rewrites
  // for a local server.
  struct P {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> deletes;
  };
  std::vector<P> patches(5);
  patches[0].files = {{"System\\file0.lub", "old patch"}};
  for (int i = 0; i < count(100); i++)
    patches[1].files.emplace_back("data\\p2\\f" + std::to_string(i) + ".spr",
                                  content(rng, size(12000)));
  patches[1].files.emplace_back("System\\file1.lub", "from patch 2");
  patches[1].deletes = {"System/file2.lub", "data/base3.txt"};
  for (int i = 0; i < count(50); i++)
    patches[2].files.emplace_back("data\\p2\\f" + std::to_string(i * 2) + ".spr",
                                  content(rng, size(9000)));
  patches[2].files.emplace_back("data\\clientinfo.xml",
                                "<clientinfo><address>play.example.com</address></clientinfo>");
  patches[2].files.emplace_back("AI\\USER_AI\\ai.lua", content(rng, size(50000)));
  patches[2].deletes = {"data/p2/f1.spr", "System/file3.lub"};
  patches[3].files.emplace_back("data\\big.act", content(rng, size(2 << 20)));
  patches[3].files.emplace_back("game.exe", "MZ" + content(rng, size(300001)));
  patches[4].files.emplace_back("data\\p2\\f5.spr", "last");
  patches[4].files.emplace_back("readme.txt", "done");
  base::Json list = base::Json::array();
  for (size_t i = 0; i < patches.size(); i++) {
    const int id = static_cast<int>(i) + 1;
    std::string name = "patch" + std::to_string(id) + ".grf";
    WriteGRF(work + "/" + name, patches[i].files);
    std::string grf = ReadAll(work + "/" + name);
    srv.Put("files/" + name, grf);
    list.push_back({{"id", id},
                    {"name", "Patch " + std::to_string(id)},
                    {"file", name},
                    {"sha256", Sha256Hex(grf)},
                    {"size", grf.size()},
                    {"files", patches[i].files.size()},
                    {"deletes", patches[i].deletes},
                    {"created", "2024-02-01T00:00:00Z"}});
  }
  m["patches"] = ranged ? base::Json::array() : list;
  srv.Put("files/launcher-2.bin", kNewLauncher);
  m["launchers"]["linux-x64"] = {{"file", "files/launcher-2.bin"},
                                 {"version", "2.0.0"},
                                 {"sha256", Sha256Hex(kNewLauncher)},
                                 {"size", kNewLauncher.size()}};
  Fixture f{m.dump()};
  srv.Put("manifest.json", f.manifest);
  return f;
}

// Starts the child with stdout to outPath; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& outPath) {
  pid_t pid = testutil::StartProgram({args, {}, outPath, ""});
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    std::exit(1);
  }
  return pid;
}

// Waits for the child; its exit code, or 128 + signal.
int reap(pid_t pid) { return testutil::WaitProgram(pid).ShellCode(); }

struct Killtest {
  std::string child, server, root;
  std::map<std::string, std::string> want;
  int tried = 0, killed = 0, failed = 0;

  int run(const std::string& dir, const std::string& extra = "") {
    std::vector<std::string> args{child, dir, server};
    if (!extra.empty()) args.push_back(extra);
    return reap(spawn(args, root + "/child.out"));
  }

  // After an interruption: one more run must finish with the reference result.
  void check(const std::string& dir, const std::string& what) {
    tried++;
    int rc = run(dir);
    if (rc != 0) {
      std::fprintf(stderr, "FAIL %s: the next run exited %d\n", what.c_str(), rc);
      failed++;
      return;
    }
    auto got = Snapshot(dir);
    if (got == want) return;
    failed++;
    std::fprintf(stderr, "FAIL %s: the client folder differs from the uninterrupted run\n",
                 what.c_str());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      if (it == got.end())
        std::fprintf(stderr, "  missing %s\n", name.c_str());
      else if (it->second != bytes)
        std::fprintf(stderr, "  differs %s\n", name.c_str());
    }
    for (const auto& [name, bytes] : got) {
      if (!want.contains(name)) std::fprintf(stderr, "  extra %s\n", name.c_str());
    }
  }
};

// Kills a run (the child in mode, "" for an install) at its N-th call of each call that changes
// the file system, for N = 1, 2, ... until a run finishes without making that many; prepare
// fills the folder before each run and check judges it after each kill. strace counts each
// call on its own, hence one series per call.
int sweep(Killtest& t, const std::string& strace, const std::string& mode,
          const std::function<void(const std::string& dir)>& prepare,
          const std::function<void(const std::string& dir, const std::string& what)>& check,
          const std::string& label = "") {
  const std::string name = !label.empty() ? label : mode.empty() ? "install" : mode;
  // The other calls only read, so a kill at one of them is the same as one at the change
  // before it.
  const char* calls[] = {"openat",          "write",    "pwrite64",  "ftruncate", "fallocate",
                         "copy_file_range", "fsync",    "fdatasync", "rename",    "renameat",
                         "renameat2",       "unlink",   "unlinkat",  "mkdir",     "mkdirat",
                         "fchmod",          "fchmodat", "utimensat", "link",      "linkat"};
  int points = 0;
  const int failedBefore = t.failed;
  for (const std::string call : calls) {
    for (int n = 1;; n++) {
      const std::string dir = t.root + "/s" + std::to_string(points);
      std::filesystem::remove_all(dir);  // left by a run that went through whole
      prepare(dir);
      std::vector<std::string> args{strace,
                                    "-f",
                                    "-qq",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=" + call,
                                    "-e",
                                    "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                                    t.child,
                                    dir,
                                    t.server};
      if (!mode.empty()) args.push_back(mode);
      const int rc = reap(spawn(args, t.root + "/child.out"));
      if (rc == 0) break;  // fewer calls than n: this call is done
      if (rc != 128 + SIGKILL) {
        std::fprintf(stderr, "FAIL strace run (%s #%d) exited %d: %s\n", call.c_str(), n, rc,
                     ReadAll(t.root + "/child.out").c_str());
        return 1;
      }
      t.killed++;
      points++;
      check(dir, name + ": kill at " + call + " #" + std::to_string(n));
      std::filesystem::remove_all(dir);
    }
  }
  std::fprintf(stderr,
               "killtest --sweep %s: %d kill points, one at each change a run makes; %d failed\n",
               name.c_str(), points, t.failed - failedBefore);
  return points > 0 && t.failed == failedBefore ? 0 : 1;
}

// A self-update killed anywhere must leave a launcher to start, the old build or the new one,
// and the next start must finish the update.
void checkSelfUpdate(Killtest& t, const std::string& dir, const std::string& what) {
  t.tried++;
  const std::string exe = dir + "/ZorvaRO-Launcher";
  const bool present = std::filesystem::exists(exe);
  const std::string now = present ? ReadAll(exe) : "";
  if (!present || (now != kOldLauncher && now != kNewLauncher)) {
    std::fprintf(stderr, "FAIL %s: the launcher is %s\n", what.c_str(),
                 present ? "damaged" : "gone");
    t.failed++;
    return;
  }
  if (int rc = t.run(dir, "selfupdate"); rc != 0 || ReadAll(exe) != kNewLauncher) {
    std::fprintf(stderr, "FAIL %s: the next start did not finish the update (exit %d)\n",
                 what.c_str(), rc);
    t.failed++;
  }
}


// ---- what a power cut would lose, read from strace -f -y

// One system call of the trace: its name, its arguments as written, and its result.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;
};

// Splits "a, "b,c", [d, e]" at the commas that separate arguments.
std::vector<std::string> splitArgs(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{' || c == '(' || c == '<') depth++;
    if (c == ']' || c == '}' || c == ')' || c == '>') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < s.size() && s[i + 1] == ' ') i++;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The trace's calls in order, with calls that other threads interrupted put back together.
std::vector<Call> readTrace(const std::string& path) {
  static const std::regex head(R"(^(\d+) +(.*)$)");
  static const std::regex resumed(R"(^<\.\.\. \w+ resumed>(.*)$)");
  static const std::regex whole(R"(^(\w+)\((.*)\) += (.*)$)");
  std::map<std::string, std::string> pending;  // by thread: a call's first half
  std::vector<Call> calls;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, head)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    if (auto cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[pid] = text.substr(0, cut);
      continue;
    }
    if (std::regex_match(text, m, resumed)) {
      text = pending[pid] + std::string(m[1]);
      pending.erase(pid);
    }
    if (!std::regex_match(text, m, whole)) continue;
    calls.push_back({m[1], splitArgs(std::string(m[2])), m[3]});
  }
  return calls;
}

// The path strace -y prints for a descriptor ("5</a/b>"), without " (deleted)".
std::string fdPath(const std::string& arg) {
  auto open = arg.find('<');
  if (open == std::string::npos || arg.back() != '>') return "";
  std::string p = arg.substr(open + 1, arg.size() - open - 2);
  if (base::HasSuffix(p, " (deleted)")) p.resize(p.size() - 10);
  return p;
}

std::string unquote(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '"') return "";
  return arg.substr(1, arg.size() - 2);
}

// A path argument: absolute, or relative to the folder a descriptor argument names.
std::string pathArg(const std::string& dirfd, const std::string& name) {
  std::string n = unquote(name);
  if (n.empty() || n[0] == '/') return n;
  const std::string d = fdPath(dirfd);
  return d.empty() ? n : d + "/" + n;
}

std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Replays a trace against the rule: every file is on the disk before the name that commits it,
// and everything the run wrote is on the disk before the state file records a step. Returns
// the faults; counts what it checked so that a trace that parsed as nothing cannot pass.
struct SyncCheck {
  std::string dir;  // the client folder, links resolved
  std::set<std::string> dirty;       // written since their last sync
  std::set<std::string> downloaded;  // named by a finished download (checked before use)
  std::map<std::string, std::string> unsyncedNames;  // committed name -> its folder, not synced
  std::vector<std::string> faults;
  int commits = 0, stateCommits = 0;

  bool inside(const std::string& p) const { return base::HasPrefix(p, dir + "/"); }
  std::string rel(const std::string& p) const { return p.substr(dir.size() + 1); }

  void written(const std::string& p) {
    if (inside(p)) dirty.insert(p);
  }
  void synced(const std::string& p) {
    dirty.erase(p);
    std::erase_if(unsyncedNames, [&](const auto& kv) { return kv.second == p; });
  }

  void renamed(const std::string& from, const std::string& to, bool exchange) {
    if (!inside(from) && !inside(to)) return;
    if (base::HasSuffix(from, ".part")) {  // a download's own rename
      downloaded.insert(to);
      dirty.erase(from);
      return;
    }
    commits++;
    if (dirty.contains(from))
      faults.push_back("rename of " + rel(from) + " to " + rel(to) + " before a sync of it");
    if (to == dir + "/ZorvaRO-Launcher.state.json") {
      stateCommits++;
      for (const auto& [name, folder] : unsyncedNames)
        faults.push_back("state committed before the folder entry of " + rel(name) + " was synced");
      for (const auto& p : dirty) {
        if (p != from && !downloaded.contains(p))
          faults.push_back("state committed while " + rel(p) + " was not yet on the disk");
      }
    }
    const bool fromDirty = dirty.contains(from), toDirty = dirty.contains(to);
    dirty.erase(from);
    dirty.erase(to);
    if (fromDirty) dirty.insert(to);
    if (exchange && toDirty) dirty.insert(from);
    unsyncedNames[to] = parentOf(to);
    unsyncedNames[from] = parentOf(from);
  }

  void replay(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      if (c.result.rfind("-1", 0) == 0 || c.result.rfind("?", 0) == 0) continue;  // failed
      const auto& a = c.args;
      if (c.name == "openat" && a.size() >= 3) {
        if (a[2].find("O_TRUNC") != std::string::npos) written(fdPath(c.result));
      } else if ((c.name == "write" || c.name == "pwrite64" || c.name == "writev" ||
                  c.name == "pwritev" || c.name == "ftruncate" || c.name == "fallocate") &&
                 !a.empty()) {
        written(fdPath(a[0]));
      } else if (c.name == "copy_file_range" && a.size() >= 3) {
        written(fdPath(a[2]));
      } else if ((c.name == "fsync" || c.name == "fdatasync") && !a.empty()) {
        synced(fdPath(a[0]));
      } else if (c.name == "syncfs") {
        dirty.clear();
        unsyncedNames.clear();
      } else if (c.name == "rename" && a.size() >= 2) {
        renamed(pathArg("", a[0]), pathArg("", a[1]), false);
      } else if ((c.name == "renameat" || c.name == "renameat2") && a.size() >= 4) {
        const bool exchange = a.size() >= 5 && a[4].find("RENAME_EXCHANGE") != std::string::npos;
        renamed(pathArg(a[0], a[1]), pathArg(a[2], a[3]), exchange);
      } else if (c.name == "unlink" && !a.empty()) {
        dirty.erase(pathArg("", a[0]));
      } else if (c.name == "unlinkat" && a.size() >= 2) {
        dirty.erase(pathArg(a[0], a[1]));
      }
    }
  }
};

// Runs the child under strace in each situation and checks its trace.
int syncs(Killtest& t, const std::string& strace, const std::string& reference) {
  struct Case {
    const char* name;
    std::string mode;  // the child's mode: "" installs, "selfupdate" updates the launcher
    std::function<void(const std::string& dir)> prepare;
    int minCommits;  // renames the run must commit at least (the trace must not read as empty)
  } cases[] = {
      {"fresh install", "", [](const std::string&) {}, 8},
      {"update of an installed folder", "",
       [&](const std::string& dir) {
         std::filesystem::copy(reference, dir, std::filesystem::copy_options::recursive);
         WriteAll(dir + "/ZorvaRO-Launcher.state.json", R"({"applied":2,"base":"full.zip"})");
       },
       6},
      {"self-update", "selfupdate",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         WriteAll(dir + "/ZorvaRO-Launcher", kOldLauncher);
       },
       1},
  };
  int bad = 0;
  for (const auto& c : cases) {
    const std::string dir = t.root + "/syncs-" + std::to_string(&c - cases);
    c.prepare(dir);
    std::filesystem::create_directories(dir);
    const std::string trace = t.root + "/trace.txt";
    std::vector<std::string> args{strace, "-f", "-qq", "-y", "-s", "0", "-o", trace,
                                  "-e",
                                  "trace=openat,write,pwrite64,writev,pwritev,ftruncate,fallocate,"
                                  "copy_file_range,fsync,fdatasync,syncfs,rename,renameat,"
                                  "renameat2,unlink,unlinkat",
                                  t.child, dir, t.server};
    if (!c.mode.empty()) args.push_back(c.mode);
    if (int rc = reap(spawn(args, t.root + "/child.out")); rc != 0) {
      std::fprintf(stderr, "FAIL %s: the run exited %d\n", c.name, rc);
      bad++;
      continue;
    }
    SyncCheck check;
    check.dir = std::filesystem::canonical(dir).string();
    check.replay(readTrace(trace));
    for (const auto& f : check.faults) std::fprintf(stderr, "FAIL %s: %s\n", c.name, f.c_str());
    if (check.commits < c.minCommits || (c.mode.empty() && check.stateCommits == 0)) {
      std::fprintf(stderr, "FAIL %s: the trace shows %d commits and %d state commits\n", c.name,
                   check.commits, check.stateCommits);
      bad++;
    }
    std::fprintf(stderr, "killtest --syncs %s: %d commits, %d of the state file, %zu faults\n",
                 c.name, check.commits, check.stateCommits, check.faults.size());
    bad += check.faults.empty() ? 0 : 1;
  }
  return bad == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  const bool sweepMode = argc == 4 && std::string(argv[2]) == "--sweep";
  const bool syncsMode = argc == 4 && std::string(argv[2]) == "--syncs";
  if (argc != 2 && !sweepMode && !syncsMode) {
    std::fprintf(stderr, "usage: %s <killtest_child> [--sweep | --syncs <strace>]\n", argv[0]);
    return 2;
  }
  TempDir root("killtest");
  FileServer srv;
  // A run per change adds up, so the sweep installs a client a tenth the size.
  publish(srv, root.path, sweepMode || syncsMode ? 10 : 1);
  Killtest t{argv[1], srv.URL(), root.path, {}};

  // The uninterrupted run, which also lists its reports.
  const std::string ref = root.path + "/reference";
  auto start = Clock::now();
  if (int rc = t.run(ref, "list"); rc != 0) {
    std::fprintf(stderr, "the uninterrupted run failed (%d): %s\n", rc,
                 ReadAll(root.path + "/child.out").c_str());
    return 1;
  }
  const auto duration = Clock::now() - start;
  t.want = Snapshot(ref);
  std::istringstream lines(ReadAll(root.path + "/child.out"));
  std::vector<std::string> reports;
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] != '#') reports.push_back(l);
  }
  if (reports.empty() || !t.want.contains("ZorvaRO-Launcher.state.json")) {
    std::fprintf(stderr, "the uninterrupted run left no reports or no state file\n");
    return 1;
  }
  if (syncsMode) return syncs(t, argv[3], ref);
  if (sweepMode) {
    const int install = sweep(
        t, argv[3], "", [](const std::string&) {},
        [&t](const std::string& dir, const std::string& what) { t.check(dir, what); });
    const int update = sweep(
        t, argv[3], "selfupdate",
        [](const std::string& dir) {
          std::filesystem::create_directories(dir);
          WriteAll(dir + "/ZorvaRO-Launcher", kOldLauncher);
        },
        [&t](const std::string& dir, const std::string& what) { checkSelfUpdate(t, dir, what); });
    // The ranged full client, against its own uninterrupted run.
    FileServer rangedSrv;
    const std::string rangedRoot = root.path + "/ranged";
    std::filesystem::create_directories(rangedRoot);
    publish(rangedSrv, rangedRoot, 10, true);
    Killtest r{argv[1], rangedSrv.URL(), rangedRoot, {}};
    if (int rc = r.run(rangedRoot + "/reference"); rc != 0) {
      std::fprintf(stderr, "the uninterrupted ranged run failed (%d): %s\n", rc,
                   ReadAll(rangedRoot + "/child.out").c_str());
      return 1;
    }
    r.want = Snapshot(rangedRoot + "/reference");
    const int ranged = sweep(
        r, argv[3], "", [](const std::string&) {},
        [&r](const std::string& dir, const std::string& what) { r.check(dir, what); },
        "ranged install");
    return install | update | ranged;
  }
  std::fprintf(stderr, "reference: %zu reports, %lld ms, %zu files, state %s\n", reports.size(),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
               t.want.size(), t.want["ZorvaRO-Launcher.state.json"].c_str());

  // Kills at progress reports: the first and the middle report of every phase of every step
  // (named by the phase, since how many reports a download makes depends on how its bytes
  // arrive), plus reports spread over the run by number.
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const auto& r : reports) {
    if (counts[r]++ == 0) order.push_back(r);
  }
  std::vector<std::string> points;
  for (const auto& line : order) {
    points.push_back(line + "#1");
    if (counts[line] > 2) points.push_back(line + "#" + std::to_string(counts[line] / 2 + 1));
  }
  for (size_t k = 1; k <= 10; k++) points.push_back(std::to_string(k * reports.size() / 11 + 1));
  int n = 0;
  for (const auto& point : points) {
    const std::string dir = root.path + "/r" + std::to_string(n++);
    int rc = t.run(dir, point);
    if (rc == 128 + SIGKILL) t.killed++;
    t.check(dir, "kill at report " + point);
  }

  // Kills at moments spread over the run, with jitter so that they fall between reports.
  std::mt19937 rng(7);
  const int kTimed = 20;
  for (int k = 0; k < kTimed; k++) {
    const std::string dir = root.path + "/t" + std::to_string(k);
    auto frac = (k + std::uniform_real_distribution<double>(0.1, 0.9)(rng)) / kTimed;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(duration * frac);
    pid_t pid = spawn({t.child, dir, t.server}, root.path + "/child.out");
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    if (reap(pid) == 128 + SIGKILL) t.killed++;
    t.check(dir, "kill after " + std::to_string(delay.count()) + " us");
  }

  std::fprintf(stderr,
               "killtest: %d kill points tried (%zu at reports, %d at times), %d processes killed, "
               "%d failed\n",
               t.tried, points.size(), kTimed, t.killed, t.failed);
  return t.failed == 0 ? 0 : 1;
}
