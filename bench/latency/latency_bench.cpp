// A player far from the server: whole runs of the launcher over a fixed round trip, against
// curl fetching the same URLs in one process (one connection), measured side by side.
//
//   latency_bench [--rtt-ms 100] [--rounds 3] [--launcher PATH] [--keep]
//
// Publishes 20 small patches with mkpatch, serves them with nginx over HTTP and over HTTPS
// (a self-signed certificate made with openssl), and puts a relay with the round trip between
// the clients and nginx (relay.h). Then, per protocol and round:
//   up to date:  the console launcher with -nolaunch in a folder that has every patch (it reads
//                the manifest), against curl of the manifest;
//   20 patches:  the same in a folder with the game and no patch yet (the manifest and 20
//                downloads), against `curl URL1 -o f1 ... URL21 -o f21`.
// Medians of the rounds are compared (target: the launcher within 1.2 times curl), with the
// connections each client opened through the relay.
//
// To make the launcher and curl trust the certificate without a switch players would have, the
// benchmark runs in a mount namespace of its own where the certificate is bound over the
// system's CA bundle; that needs root. --launcher measures another build (an older one, for a
// before-and-after figure). Not a test: run it by hand.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

constexpr int kPatches = 20;
constexpr char kCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "latency_bench: %s\n", what.c_str());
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

struct Child {
  pid_t pid = -1;
};

// Starts argv with standard input on /dev/null and both outputs in log.
Child start(const std::vector<std::string>& args, const fs::path& log,
            const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

int wait(Child c) {
  int status = 0;
  if (waitpid(c.pid, &status, 0) < 0) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to its end and returns its wall time in seconds; a failure ends the benchmark.
double timed(const std::vector<std::string>& args, const fs::path& log,
             const std::vector<std::string>& env = {}) {
  auto t0 = Clock::now();
  int rc = wait(start(args, log, env));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) die(fmt::format("{} failed ({}); see {}", args[0], rc, log.string()));
  return secs;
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
  int rttMs = 100, rounds = 3;
  std::string launcher = ZORVA_BENCH_LAUNCHER;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rtt-ms" && i + 1 < argc) {
      rttMs = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--launcher" && i + 1 < argc) {
      launcher = fs::absolute(argv[++i]).string();
    } else if (a == "--keep") {
      keep = true;
    } else {
      die("usage: latency_bench [--rtt-ms 100] [--rounds 3] [--launcher PATH] [--keep]");
    }
  }
  if (::geteuid() != 0) die("needs root: it binds its certificate over the CA bundle");
  ::signal(SIGPIPE, SIG_IGN);

  std::string tmpl = (fs::temp_directory_path() / "latency_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path work = tmpl, site = work / "site", logs = work / "logs";
  fs::create_directories(logs);
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::printf("work folder %s\n", work.c_str());

  // 20 small patches, each with one data file and one loose file.
  for (int id = 1; id <= kPatches; id++) {
    fs::path src = work / "src" / std::to_string(id);
    writeFile(src / "data" / "bench" / fmt::format("item{}.txt", id),
              std::string(1500, static_cast<char>('a' + id % 26)));
    writeFile(src / "System" / fmt::format("note{}.lua", id), fmt::format("-- patch {}\n", id));
    timed({ZORVA_BENCH_MKPATCH, "patch", site.string(), src.string(), "-id", std::to_string(id),
           "-name", fmt::format("Patch {}", id)},
          logs / "mkpatch.log");
  }
  timed({ZORVA_BENCH_MKPATCH, "manifest", (site / "manifest.json").string(), "client", "-game-exe",
         "game.exe"},
        logs / "mkpatch.log");

  // The certificate, trusted only inside this process's own mount namespace.
  timed({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         (work / "key.pem").string(), "-out", (work / "cert.pem").string()},
        logs / "openssl.log");
  if (::unshare(CLONE_NEWNS) != 0) die("unshare: cannot take a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
  if (::mount((work / "cert.pem").c_str(), kCABundle, nullptr, MS_BIND, nullptr) != 0) {
    die(std::string("cannot bind the certificate over ") + kCABundle);
  }

  const int httpPort = freePort(), httpsPort = freePort();
  writeFile(work / "nginx.conf",
            fmt::format(R"(worker_processes 1;
error_log {work}/logs/nginx-error.log;
pid {work}/nginx.pid;
user root root;
events {{ worker_connections 256; }}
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
  server {{
    listen 127.0.0.1:{http};
    location /patch/ {{ alias {site}/; }}
  }}
  server {{
    listen 127.0.0.1:{https} ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {work}/cert.pem;
    ssl_certificate_key {work}/key.pem;
    location /patch/ {{ alias {site}/; }}
  }}
}}
)",
                        fmt::arg("work", work.string()), fmt::arg("site", site.string()),
                        fmt::arg("http", httpPort), fmt::arg("https", httpsPort)));
  Child nginx = start(
      {"nginx", "-p", work.string(), "-c", (work / "nginx.conf").string(), "-g", "daemon off;"},
      logs / "nginx.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (::waitpid(nginx.pid, nullptr, WNOHANG) == nginx.pid) {
    die("nginx ended: " + readFile(logs / "nginx-error.log") + readFile(logs / "nginx.log"));
  }

  const auto rtt = std::chrono::milliseconds(rttMs);
  struct Proto {
    const char* name;
    int upstream;
  } protos[] = {{"http", httpPort}, {"https", httpsPort}};
  const std::vector<std::string> env = {"HOME=" + (work / "home").string(),
                                        "XDG_CONFIG_HOME=" + (work / "home" / ".config").string()};

  struct Row {
    std::string proto, scenario;
    double ours = 0, curl = 0;
    int oursConns = 0, curlConns = 0;
  };
  std::vector<Row> rows;
  for (const auto& p : protos) {
    Relay relay(p.upstream, rtt);
    int port = relay.Start();
    if (port < 0) die("relay: cannot listen");
    const std::string base = fmt::format("{}://127.0.0.1:{}/patch/", p.name, port);
    // A folder with every patch, installed once without being measured.
    const fs::path upToDate = work / fmt::format("{}-uptodate", p.name);
    writeFile(upToDate / "game.exe", "MZ stand-in");
    timed({launcher, "-dir", upToDate.string(), "-server", base, "-console", "-nolaunch"},
          logs / "launcher.log", env);

    std::vector<std::string> curlAll = {"curl", "-sS",
                                        "-f",   base + "manifest.json",
                                        "-o",   (work / "curl" / "manifest.json").string()};
    for (int id = 1; id <= kPatches; id++) {
      std::string f = fmt::format("p{:04}.grf", id);
      curlAll.insert(curlAll.end(), {base + "files/" + f, "-o", (work / "curl" / f).string()});
    }
    fs::create_directories(work / "curl");

    std::vector<double> oursUp, curlUp, oursAll, curlAllT;
    int oursUpConns = 0, curlUpConns = 0, oursAllConns = 0, curlAllConns = 0;
    for (int r = 0; r < rounds; r++) {
      auto measure = [&](auto fn, int& conns) {
        int before = relay.Accepted();
        double t = fn();
        conns = relay.Accepted() - before;
        return t;
      };
      auto oursUpRun = [&] {
        return timed(
            {launcher, "-dir", upToDate.string(), "-server", base, "-console", "-nolaunch"},
            logs / "launcher.log", env);
      };
      auto curlUpRun = [&] {
        return timed({"curl", "-sS", "-f", "-o", (work / "curl" / "manifest.json").string(),
                      base + "manifest.json"},
                     logs / "curl.log");
      };
      auto oursAllRun = [&] {
        const fs::path dir = work / fmt::format("{}-update", p.name);
        fs::remove_all(dir);
        writeFile(dir / "game.exe", "MZ stand-in");
        return timed({launcher, "-dir", dir.string(), "-server", base, "-console", "-nolaunch"},
                     logs / "launcher.log", env);
      };
      auto curlAllRun = [&] { return timed(curlAll, logs / "curl.log"); };
      // The order alternates, so neither side always runs on a warmer machine.
      if (r % 2 == 0) {
        oursUp.push_back(measure(oursUpRun, oursUpConns));
        curlUp.push_back(measure(curlUpRun, curlUpConns));
        oursAll.push_back(measure(oursAllRun, oursAllConns));
        curlAllT.push_back(measure(curlAllRun, curlAllConns));
      } else {
        curlUp.push_back(measure(curlUpRun, curlUpConns));
        oursUp.push_back(measure(oursUpRun, oursUpConns));
        curlAllT.push_back(measure(curlAllRun, curlAllConns));
        oursAll.push_back(measure(oursAllRun, oursAllConns));
      }
      std::printf("%s round %d: up to date %.3f s (curl %.3f s), 20 patches %.3f s (curl %.3f s)\n",
                  p.name, r + 1, oursUp.back(), curlUp.back(), oursAll.back(), curlAllT.back());
      std::fflush(stdout);
    }
    rows.push_back(
        {p.name, "up to date", median(oursUp), median(curlUp), oursUpConns, curlUpConns});
    rows.push_back(
        {p.name, "20 patches", median(oursAll), median(curlAllT), oursAllConns, curlAllConns});
    relay.Stop();
  }

  ::kill(nginx.pid, SIGTERM);
  wait(nginx);

  std::printf("\nround trip %d ms, medians of %d rounds; launcher %s\n", rttMs, rounds,
              launcher.c_str());
  std::printf("%-6s %-11s %10s %10s %7s %12s\n", "", "", "launcher", "curl", "ratio",
              "connections");
  for (const auto& r : rows) {
    std::printf("%-6s %-11s %8.3f s %8.3f s %7.2f %6d vs %d\n", r.proto.c_str(), r.scenario.c_str(),
                r.ours, r.curl, r.ours / r.curl, r.oursConns, r.curlConns);
  }
  std::printf("target: ratio at most 1.2 in every row\n");
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
