// Download and hash costs against the plain tools, measured side by side in one run.
//
//   download_bench [work-dir] [--size-mib N] [--rounds N]
//
// Writes a file of N MiB (default 1024) of incompressible bytes, serves it from a cpp-httplib
// server on 127.0.0.1 in this process, then, round after round:
//   download: a child process running Client::downloadFile vs `curl -s -o` of the same URL,
//             both timed from spawn to exit (target: ratio <= 1.25);
//   memory:   peak RSS of the downloading child, its own VmHWM (target: < 32 MiB); ru_maxrss
//             from wait4 would also count this process, whose pages a spawned child shares
//             until it runs exec;
//   hash:     hashFile in this process vs `openssl dgst -sha256` on the same, cached file
//             (target: ratio <= 1.1).
// Medians of the rounds are compared. Not a test: run it by hand.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "patcher/download.h"
#include "patcher/patcher.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Run {
  double secs = 0;
  long maxrssKiB = 0;
  int status = 0;
};

// Spawns argv, waits for it and returns its wall time and peak resident set.
Run spawnAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    die("cannot start " + args[0]);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) die("wait4");
  Run r;
  r.secs = seconds(start);
  r.maxrssKiB = ru.ru_maxrss;
  r.status = status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident set of this process in KiB, from /proc/self/status.
long vmHWM() {
  auto status = platform::ReadFile("/proc/self/status");
  if (!status) return -1;
  auto at = status->find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

// The child: one download through the product's code path, nothing else; it leaves its peak
// resident set in hwmFile.
int childDownload(const std::string& url, const std::string& dest, long long size,
                  const std::string& hwmFile) {
  patcher::Config cfg;
  cfg.Server = url;
  auto client = patcher::Client::New(cfg);
  auto st = patcher::downloadFile(*client, base::Context(), "files/big.bin", dest, size, nullptr);
  if (!st) {
    std::fprintf(stderr, "download: %s\n", st.error().Message().c_str());
    return 1;
  }
  return platform::WriteFile(hwmFile, std::to_string(vmHWM())) ? 0 : 1;
}

void writeSource(const std::string& path, size_t mib) {
  auto fd = platform::Open(path, platform::Mode::kCreate);
  if (!fd) die(fd.error().Message());
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf((1 << 20) / 8);
  for (size_t i = 0; i < mib; i++) {
    for (auto& w : buf) w = rng();
    if (!fd->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), 1 << 20))) {
      die("write " + path);
    }
  }
  if (!fd->Close()) die("close " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return childDownload(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
  }

  std::string dir = fs::temp_directory_path().string();
  size_t mib = 1024;
  int rounds = 3;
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
  const std::string work = dir + "/download_bench." + std::to_string(::getpid());
  fs::create_directories(work);
  const std::string src = work + "/big.bin", ours = work + "/ours.bin", theirs = work + "/curl.bin";
  const long long size = static_cast<long long>(mib) << 20;
  std::printf("writing %zu MiB source file in %s\n", mib, work.c_str());
  writeSource(src, mib);

  // The server streams the file with pread; both clients face the same server.
  httplib::Server srv;
  int srcFd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (srcFd < 0) die("open " + src);
  srv.Get("/files/big.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [&](size_t off, size_t len, httplib::DataSink& sink) {
                               static thread_local std::vector<char> buf(1 << 20);
                               size_t n = std::min(len, buf.size());
                               ssize_t got = ::pread(srcFd, buf.data(), n, static_cast<off_t>(off));
                               if (got <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(got));
                             });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> oursT, curlT, hashT, opensslT;
  long peakKiB = 0;
  for (int r = 0; r < rounds; r++) {
    fs::remove(ours);
    fs::remove(theirs);
    // Each run starts with no dirty pages left by the other, and the order alternates, so
    // neither pays for the other's write-back.
    auto runOurs = [&] {
      ::sync();
      Run a = spawnAndWait({self, "--child", base, ours, std::to_string(size), work + "/hwm.txt"});
      a.maxrssKiB = std::atol(platform::ReadFile(work + "/hwm.txt").value_or("-1").c_str());
      return a;
    };
    auto runCurl = [&] {
      ::sync();
      return spawnAndWait({"curl", "-s", "-f", "-o", theirs, base + "files/big.bin"});
    };
    Run a, b;
    if (r % 2 == 0) {
      a = runOurs();
      b = runCurl();
    } else {
      b = runCurl();
      a = runOurs();
    }
    if (fs::file_size(ours) != static_cast<uintmax_t>(size)) die("our download has the wrong size");
    oursT.push_back(a.secs);
    curlT.push_back(b.secs);
    peakKiB = std::max(peakKiB, a.maxrssKiB);
    std::printf("round %d: download %.3f s, curl %.3f s, download peak RSS %ld KiB\n", r + 1,
                a.secs, b.secs, a.maxrssKiB);
  }
  srv.stop();
  th.join();
  ::close(srcFd);

  // Hash the cached source file; openssl's time includes its start-up, which is milliseconds.
  std::string ourDigest;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    auto d = patcher::hashFile(src, [](int64_t) {});
    if (!d) die(d.error().Message());
    hashT.push_back(seconds(start));
    ourDigest = *d;
    Run o = spawnAndWait(
        {"sh", "-c", "openssl dgst -sha256 -r '" + src + "' > '" + work + "/digest.txt'"});
    opensslT.push_back(o.secs);
    std::printf("round %d: hashFile %.3f s, openssl %.3f s\n", r + 1, hashT.back(), o.secs);
  }
  auto theirDigest = platform::ReadFile(work + "/digest.txt");
  if (!theirDigest || theirDigest->substr(0, 64) != ourDigest) die("digests differ");

  const double dl = median(oursT) / median(curlT), hs = median(hashT) / median(opensslT);
  std::printf("\nfile size             %zu MiB, %d rounds, medians compared\n", mib, rounds);
  std::printf("download / curl -o    %.3f s / %.3f s = %.2f  (target <= 1.25) %s\n", median(oursT),
              median(curlT), dl, dl <= 1.25 ? "ok" : "MISSED");
  std::printf("download peak RSS     %.1f MiB           (target < 32 MiB) %s\n", peakKiB / 1024.0,
              peakKiB < 32 * 1024 ? "ok" : "MISSED");
  std::printf("hashFile / openssl    %.3f s / %.3f s = %.2f  (target <= 1.1) %s\n", median(hashT),
              median(opensslT), hs, hs <= 1.1 ? "ok" : "MISSED");
  fs::remove_all(work);
  return 0;
}
