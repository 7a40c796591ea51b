// A full client from mirrors against the same file from one good server, side by side in one run.
//
//   mirror_bench [work-dir] [--size-mib N] [--rounds N]
//
// Writes a file of N MiB (default 512) of incompressible bytes and serves it from cpp-httplib
// servers on 127.0.0.1 in this process: the patch server, and three mirrors of which the first
// refuses connections (a bound port that never listens). Round after round, alternating the
// order:
//   one server: fetchFile with the patch server as its only source;
//   mirrors:    fetchFile with the three mirrors, starting at the refusing one, so every round
//               pays for a failed mirror before a good one serves the file.
//   trickle:    fetchFile with a mirror that sends its headers, then one byte every 5 seconds,
//               before the patch server: the launcher must give it up for the patch server.
// All download, check the SHA-256 and put the file in place, as the run does for the full
// client. Medians of the rounds are compared (target: ratio <= 1.1; the trickling mirror's
// ratio is reported, its cost being the time the launcher takes to give up on it). Not a test:
// run it by hand.
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "patcher/download.h"
#include "patcher/patcher.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mirror_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes mib MiB of incompressible bytes and returns their SHA-256.
std::string writeSource(const std::string& path, size_t mib) {
  auto fd = platform::Open(path, platform::Mode::kCreate);
  if (!fd) die(fd.error().Message());
  platform::Sha256 md;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf((1 << 20) / 8);
  for (size_t i = 0; i < mib; i++) {
    for (auto& w : buf) w = rng();
    std::string_view piece(reinterpret_cast<const char*>(buf.data()), 1 << 20);
    md.Update(piece);
    if (!fd->Write(piece)) die("write " + path);
  }
  if (!fd->Close()) die("close " + path);
  auto sum = md.Final();
  if (!sum) die("hash");
  return base::Hex(*sum);
}

// A static server for files/full.zip, streamed from one open file with pread.
class Server {
 public:
  Server(int fd, long long size) {
    srv_.Get("/files/full.zip", [fd, size](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [fd](size_t off, size_t len, httplib::DataSink& sink) {
                                 static thread_local std::vector<char> buf(1 << 20);
                                 size_t n = std::min(len, buf.size());
                                 ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
                                 if (got <= 0) return false;
                                 return sink.write(buf.data(), static_cast<size_t>(got));
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    srv_.stop();
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// A mirror that keeps the connection alive and sends next to nothing: headers announcing the
// whole file, then one byte every 5 seconds.
class Trickler {
 public:
  explicit Trickler(long long size) {
    srv_.Get("/files/full.zip", [this, size](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 for (int i = 0; i < 100; i++) {
                                   if (stop_) return false;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 }
                                 return sink.write("\0", 1);
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Trickler() {
    stop_ = true;
    srv_.stop();
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::atomic<bool> stop_{false};
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = fs::temp_directory_path().string();
  size_t mib = 512;
  int rounds = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::atoll(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      dir = a;
    }
  }
  const std::string work = dir + "/mirror_bench." + std::to_string(::getpid());
  fs::create_directories(work);
  const std::string src = work + "/full.zip", dest = work + "/client/full.zip";
  fs::create_directories(work + "/client");
  const long long size = static_cast<long long>(mib) << 20;
  std::printf("writing %zu MiB source file in %s\n", mib, work.c_str());
  const std::string sha = writeSource(src, mib);
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + src);

  Server patch(fd, size), mirror1(fd, size), mirror2(fd, size);
  Trickler trickler(size);
  // A server that has stopped: connections to its port are refused, as by a mirror host that is
  // down.
  std::string down;
  {
    Server gone(fd, size);
    down = gone.URL();
  }

  patcher::Config cfg;
  cfg.Server = patch.URL();
  auto client = patcher::Client::New(cfg);
  auto fetch = [&](patcher::Sources& sources, int* notes) {
    fs::remove(dest);
    ::sync();
    auto start = Clock::now();
    auto st = patcher::fetchFile(*client, base::Context(), sources,
                                 {.rel = "files/full.zip",
                                  .file = "full.zip",
                                  .dest = dest,
                                  .size = size,
                                  .sha256 = sha,
                                  .note = [notes](const std::string&) { ++*notes; }});
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!st) die(st.error().Message());
    return secs;
  };

  std::vector<double> one, many, slow;
  for (int r = 0; r < rounds; r++) {
    int notes = 0, slowNotes = 0;
    auto runOne = [&] {
      patcher::Sources alone(patch.URL(), {});
      return fetch(alone, &notes);
    };
    auto runMirrors = [&] {
      patcher::Sources three(patch.URL(), {down, mirror1.URL(), mirror2.URL()}, 0);
      return fetch(three, &notes);
    };
    auto runTrickle = [&] {
      patcher::Sources slowFirst(patch.URL(), {trickler.URL()}, 0);
      return fetch(slowFirst, &slowNotes);
    };
    double a, b, c;
    if (r % 2 == 0) {
      a = runOne();
      b = runMirrors();
      c = runTrickle();
    } else {
      c = runTrickle();
      b = runMirrors();
      a = runOne();
    }
    if (notes != 1) die("expected one failed mirror per round, got " + std::to_string(notes));
    if (slowNotes < 1) die("the trickling mirror was not given up");
    one.push_back(a);
    many.push_back(b);
    slow.push_back(c);
    std::printf(
        "round %d: one server %.3f s, three mirrors (one down) %.3f s, a trickling mirror "
        "first %.3f s\n",
        r + 1, a, b, c);
  }
  const double ratio = median(many) / median(one);
  std::printf("median: one server %.3f s, mirrors %.3f s, ratio %.3f (target <= 1.1)\n",
              median(one), median(many), ratio);
  std::printf("median: a trickling mirror first %.3f s, ratio %.3f to one server (%.1f s more)\n",
              median(slow), median(slow) / median(one), median(slow) - median(one));
  ::close(fd);
  fs::remove_all(work);
  return 0;
}
