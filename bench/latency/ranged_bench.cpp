// A full client for a player far from the server: the launcher against the plain tools, over an
// emulated long path where each connection is capped (a long lossy path caps one TCP flow far
// below the line) and the line as a whole is not.
//
//   ranged_bench [--size-mib 64] [--files 200] [--rtt-ms 150] [--cap-kib 3072] [--rounds 3]
//                [--launcher PATH] [--keep]
//
// Publishes a full client of --files incompressible files (--size-mib in all) with mkpatch and
// serves it with nginx over HTTP, behind three relays (relay.h) with the round trip and the
// per-connection cap: the origin and two mirrors. First it checks the cap: curl alone, then four
// curls at once, each should get about the cap. Then, round after round in alternating order,
// from an empty folder to the unpacked, checked client:
//   one connection: the launcher from a manifest without "parallel", against
//                   curl + sha256sum + unzip;
//   ranged:         the launcher from a manifest with "parallel": {} (4 connections, 8 MiB
//                   ranges), against aria2c -x4 -s4 -k1M + sha256sum + unzip;
//   mirrors:        the same manifest listing the two mirrors, against aria2c given the origin
//                   and both mirrors.
// Medians of the rounds are compared, with the launcher's peak memory (GNU time). Targets: one
// connection <= 1.05 x curl; ranged <= 1.1 x aria2c; mirrors <= aria2c with three URLs. Needs
// nginx, curl, aria2c, unzip, sha256sum and /usr/bin/time. Not a test: run it by hand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Relay;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ranged_bench: %s\n", what.c_str());
  std::exit(1);
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) die("cannot write " + p.string());
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts argv with standard input on /dev/null and both outputs appended to log.
pid_t start(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end and returns its wall time in seconds; a failure ends the benchmark.
double timed(const std::vector<std::string>& args, const fs::path& log) {
  auto t0 = Clock::now();
  int rc = wait(start(args, log));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) die(fmt::format("{} failed ({}); see {}", args[0], rc, log.string()));
  return secs;
}

double timedShell(const std::string& script, const fs::path& log) {
  return timed({"sh", "-ec", script}, log);
}

int freePort() {
  Relay probe(0, std::chrono::milliseconds(0));  // only to borrow a free port
  int port = probe.Start();
  probe.Stop();
  if (port <= 0) die("no free port");
  return port;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sizeMiB = 64, files = 200, rttMs = 150, rounds = 3;
  int64_t capKiB = 3072;
  std::string launcher = ZORVA_BENCH_LAUNCHER;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoll(argv[++i]) : 0; };
    if (a == "--size-mib") {
      sizeMiB = static_cast<int>(next());
    } else if (a == "--files") {
      files = static_cast<int>(next());
    } else if (a == "--rtt-ms") {
      rttMs = static_cast<int>(next());
    } else if (a == "--cap-kib") {
      capKiB = next();
    } else if (a == "--rounds") {
      rounds = std::max(1, static_cast<int>(next()));
    } else if (a == "--launcher" && i + 1 < argc) {
      launcher = fs::absolute(argv[++i]).string();
    } else if (a == "--keep") {
      keep = true;
    } else {
      die("usage: ranged_bench [--size-mib 64] [--files 200] [--rtt-ms 150] [--cap-kib 3072] "
          "[--rounds 3] [--launcher PATH] [--keep]");
    }
  }
  if (sizeMiB <= 0 || files <= 0 || capKiB <= 0) die("sizes, counts and the cap must be positive");
  ::signal(SIGPIPE, SIG_IGN);

  std::string tmpl = (fs::temp_directory_path() / "ranged_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path work = tmpl, logs = work / "logs";
  fs::create_directories(logs);
  std::printf("work folder %s\n", work.c_str());

  // The full client: incompressible files, so the ZIP is as large as the client.
  {
    std::mt19937_64 rng(33);
    const size_t each = (static_cast<size_t>(sizeMiB) << 20) / static_cast<size_t>(files);
    for (int i = 0; i < files; i++) {
      std::string data(each, '\0');
      for (size_t k = 0; k + 8 <= data.size(); k += 8) {
        const uint64_t w = rng();
        std::memcpy(&data[k], &w, 8);
      }
      writeFile(work / "src" / "data" / fmt::format("{:02}", i % 40) / fmt::format("f{}.bin", i),
                data);
    }
    writeFile(work / "src" / "game.exe", "MZ stand-in");
  }
  const fs::path site = work / "site";
  timed({ZORVA_BENCH_MKPATCH, "base", site.string(), (work / "src").string()},
        logs / "mkpatch.log");
  timed({ZORVA_BENCH_MKPATCH, "manifest", (site / "manifest.json").string(), "client", "-game-exe",
         "game.exe"},
        logs / "mkpatch.log");
  const std::string manifest = readFile(site / "manifest.json");
  const auto shaAt = manifest.find("\"sha256\"");
  if (shaAt == std::string::npos) die("no sha256 in the manifest");
  const std::string sha = manifest.substr(manifest.find('"', shaAt + 9) + 1, 64);
  const std::string zipName = "client.zip";

  // One nginx, three relays in front of it: the origin and two mirrors.
  const int nginxPort = freePort();
  const auto rtt = std::chrono::milliseconds(rttMs);
  const int64_t cap = capKiB * 1024;
  Relay origin(nginxPort, rtt, cap), m1(nginxPort, rtt, cap), m2(nginxPort, rtt, cap);
  const int originPort = origin.Start(), m1Port = m1.Start(), m2Port = m2.Start();
  if (originPort < 0 || m1Port < 0 || m2Port < 0) die("relay: cannot listen");
  auto url = [](int port, const std::string& path) {
    return fmt::format("http://127.0.0.1:{}/{}", port, path);
  };
  // Three views of one folder: without the key, with it, and with it and the mirrors.
  for (const char* view : {"ranged", "mirrored"}) {
    fs::create_directories(work / view);
    fs::create_directory_symlink(site / "files", work / view / "files");
  }
  auto withKey = [&](const std::string& extra) {
    std::string m = manifest;
    const auto brace = m.find('{');
    return m.insert(brace + 1, "\"parallel\": {}, " + extra);
  };
  writeFile(work / "ranged" / "manifest.json", withKey(""));
  writeFile(work / "mirrored" / "manifest.json",
            withKey(fmt::format("\"mirrors\": [\"{}\", \"{}\"], ", url(m1Port, "m1/"),
                                url(m2Port, "m2/"))));
  // Workers of a root master drop to an account that cannot enter the private work folder.
  writeFile(work / "nginx.conf",
            fmt::format(R"({user}worker_processes 2;
error_log {work}/logs/nginx-error.log;
pid {work}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 75s;
  client_body_temp_path {work}/tmp-body;
  proxy_temp_path {work}/tmp-proxy;
  fastcgi_temp_path {work}/tmp-fastcgi;
  uwsgi_temp_path {work}/tmp-uwsgi;
  scgi_temp_path {work}/tmp-scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  max_ranges 1;
  server {{
    listen 127.0.0.1:{port};
    location /patch/ {{ alias {work}/site/; }}
    location /ranged/ {{ alias {work}/ranged/; }}
    location /mirrored/ {{ alias {work}/mirrored/; }}
    location /m1/ {{ alias {work}/site/; }}
    location /m2/ {{ alias {work}/site/; }}
  }}
}}
)",
                        fmt::arg("work", work.string()), fmt::arg("port", nginxPort),
                        fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : "")));
  pid_t nginx = start(
      {"nginx", "-p", work.string(), "-c", (work / "nginx.conf").string(), "-g", "daemon off;"},
      logs / "nginx.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (::waitpid(nginx, nullptr, WNOHANG) == nginx) {
    die("nginx ended: " + readFile(logs / "nginx-error.log") + readFile(logs / "nginx.log"));
  }
  const double sizeMB = double(fs::file_size(site / "files" / zipName)) / 1e6;
  std::printf("full client %s: %.1f MB in %d files; round trip %d ms, %lld KiB/s per connection\n",
              zipName.c_str(), sizeMB, files, rttMs, static_cast<long long>(capKiB));

  // The cap, checked with curl alone and four at once.
  {
    const std::string u = url(originPort, "patch/files/" + zipName);
    double alone = timed({"curl", "-sSf", "-o", "/dev/null", u}, logs / "curl.log");
    std::vector<pid_t> four;
    auto t0 = Clock::now();
    for (int i = 0; i < 4; i++)
      four.push_back(start({"curl", "-sSf", "-o", "/dev/null", u}, logs / "curl.log"));
    for (pid_t p : four) {
      if (wait(p) != 0) die("curl failed");
    }
    double together = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf(
        "cap check: curl alone %.2f MB/s; four at once %.2f MB/s each, %.2f MB/s in all "
        "(cap %.2f MB/s per connection)\n",
        sizeMB / alone, sizeMB / together, 4 * sizeMB / together, double(cap) / 1e6);
    std::fflush(stdout);
  }

  struct Pair {
    const char* name;
    std::string launcherURL;  // the launcher's server
    std::string tool;         // the tools' pipeline, with DIR for its folder
    std::vector<double> ours{}, theirs{};
    long peakKiB = 0;
  };
  const std::string check = fmt::format(
      " && echo '{}  DIR/{}' | sha256sum -c --quiet && unzip -q -o DIR/{} -d DIR/client", sha,
      zipName, zipName);
  const std::string aria = "aria2c -q -x4 -s4 -k1M --file-allocation=none -d DIR -o " + zipName;
  std::vector<Pair> pairs = {
      {"one connection", url(originPort, "patch/"),
       "curl -sSf -o DIR/" + zipName + " " + url(originPort, "patch/files/" + zipName) + check},
      {"ranged", url(originPort, "ranged/"),
       aria + " " + url(originPort, "patch/files/" + zipName) + check},
      {"mirrors", url(originPort, "mirrored/"),
       aria + " " + url(originPort, "patch/files/" + zipName) + " " +
           url(m1Port, "m1/files/" + zipName) + " " + url(m2Port, "m2/files/" + zipName) + check},
  };
  const fs::path run = work / "run";
  const std::string home = (work / "home").string();
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  for (int r = 0; r < rounds; r++) {
    for (auto& p : pairs) {
      auto ours = [&] {
        fs::remove_all(run);
        fs::create_directories(run);
        const fs::path peak = work / "peak.txt";
        double t = timed({"/usr/bin/time", "-f", "%M", "-o", peak.string(), launcher, "-dir",
                          run.string(), "-server", p.launcherURL, "-console", "-nolaunch"},
                         logs / "launcher.log");
        std::istringstream lines(readFile(peak));
        for (std::string l; std::getline(lines, l);) {
          if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) {
            p.peakKiB = std::max(p.peakKiB, std::atol(l.c_str()));
          }
        }
        return t;
      };
      auto theirs = [&] {
        fs::remove_all(run);
        fs::create_directories(run);
        std::string script = p.tool;
        for (size_t at; (at = script.find("DIR")) != std::string::npos;) {
          script.replace(at, 3, run.string());
        }
        return timedShell(script, logs / "tools.log");
      };
      // The order alternates, so neither side always runs on a warmer machine.
      if (r % 2 == 0) {
        p.ours.push_back(ours());
        p.theirs.push_back(theirs());
      } else {
        p.theirs.push_back(theirs());
        p.ours.push_back(ours());
      }
      std::printf("round %d, %s: launcher %.2f s, tools %.2f s\n", r + 1, p.name, p.ours.back(),
                  p.theirs.back());
      std::fflush(stdout);
    }
  }
  ::kill(nginx, SIGTERM);
  wait(nginx);
  origin.Stop();
  m1.Stop();
  m2.Stop();

  std::printf("\nmedians of %d rounds; launcher %s\n", rounds, launcher.c_str());
  std::printf("%-15s %10s %10s %7s %10s  %s\n", "", "launcher", "tools", "ratio", "peak", "tools");
  const char* tools[] = {"curl + sha256sum + unzip", "aria2c -x4 -s4 -k1M + sha256sum + unzip",
                         "aria2c, three URLs + sha256sum + unzip"};
  for (size_t i = 0; i < pairs.size(); i++) {
    const auto& p = pairs[i];
    std::printf("%-15s %8.2f s %8.2f s %7.2f %7ld MiB  %s\n", p.name, median(p.ours),
                median(p.theirs), median(p.ours) / median(p.theirs), p.peakKiB / 1024, tools[i]);
  }
  std::printf("targets: one connection <= 1.05, ranged <= 1.1, mirrors <= 1.0\n");
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
