// GRF merge and read costs against the plain tools, measured side by side in one run.
//
//   grf_bench [work-dir] [--size-mib N] [--entries N] [--rounds N] [--keep] [--merge-only]
//
// Builds a synthetic archive (default about 1 GiB in 20,000 entries of mixed sizes), then:
//   merge: Merge of 10 new files and 10 deletions vs `cp` of the same archive (target <= 1.3)
//   read:  Open + Read of every entry vs pread + inflate with zlib alone (target <= 1.2)
//   memory: peak RSS of a process that only runs the merge, against largest entry + table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "grf/grf.h"
#include "grf/internal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "grf_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void must(base::Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

// Text-like content that deflates about 3:1, like the client's scripts and sprites.
std::string content(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"sprite", "texture", "monster", "item",    "skill",
                                "effect", "map",     "npc",     "palette", "frame",
                                "action", "sound",   "0x",      "\r\n",    " "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    uint64_t r = rng();
    if (r % 4 == 0) {
      for (int i = 0; i < 6; i++) s += static_cast<char>(rng() & 0xFF);  // noise
    } else {
      s += words[r % 15];
      s += std::to_string((r >> 8) % 1000);
    }
  }
  s.resize(n);
  return s;
}

struct Stream {
  std::string stored;
  uint32_t size;
};

// Builds the archive from a pool of precompressed streams: compressing a gigabyte afresh would
// dominate the run without changing what is measured. Stored sizes are log-uniform from 256
// bytes up to a bound chosen so that the archive lands near the target size.
void buildArchive(const std::string& path, uint64_t targetBytes, int entries) {
  std::mt19937_64 rng(42);
  auto deflate = [](const std::string& c) {
    uLongf n = compressBound(c.size());
    std::string s(n, '\0');
    compress2(reinterpret_cast<Bytef*>(s.data()), &n, reinterpret_cast<const Bytef*>(c.data()),
              c.size(), 6);
    s.resize(n);
    return s;
  };
  const std::string sample = content(rng, 1 << 20);
  const double ratio = double(deflate(sample).size()) / double(sample.size());

  const double want = double(targetBytes) / entries, lo = 256;
  double hi = want * 2;  // mean of log-uniform [lo, hi] is (hi - lo) / ln(hi / lo)
  for (int i = 0; i < 60; i++) hi = want * std::log(hi / lo) + lo;
  std::vector<Stream> pool;
  const int kPool = 160;
  for (int i = 0; i < kPool; i++) {
    const double stored = lo * std::pow(hi / lo, double(i) / (kPool - 1));
    std::string c = content(rng, static_cast<size_t>(stored / ratio));
    pool.push_back({deflate(c), static_cast<uint32_t>(c.size())});
  }
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);

  platform::File fd = must(platform::Open(path, platform::Mode::kCreate), "create");
  grf::Writer w = must(grf::NewWriter(fd), "writer");
  for (int i = 0; i < entries; i++) {
    const Stream& st = pool[pick(rng)];
    char name[64];
    std::snprintf(name, sizeof name, "data\\sprite\\group%03d\\file%05d.spr", i % 300, i);
    must(grf::detail::Access::AddCompressed(w, name, st.stored, st.size), "add");
  }
  must(w.Close(), "close writer");
  must(fd.Close(), "close");
}

double timeCp(const std::string& from, const std::string& to) {
  auto t = Clock::now();
  pid_t pid;
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    die("spawn cp");
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp failed");
  return seconds(t);
}

// cp and then "sync copy.grf": the copy's data forced to the disk, as the merge forces its own
// before the swap.
double timeCpSync(const std::string& from, const std::string& to) {
  auto t = Clock::now();
  timeCp(from, to);
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync copy");
  ::close(fd);
  return seconds(t);
}

struct MergeInput {
  std::map<std::string, std::string> files;
  std::vector<std::string> deletes;
};

MergeInput mergeInput(const std::string& archive) {
  grf::Archive a = must(grf::Open(archive), "open");
  MergeInput in;
  const auto& es = a.Entries();
  for (int i = 0; i < 10; i++) in.deletes.push_back(es[(i * 2 + 1) * es.size() / 20].Name);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10; i++)
    in.files["data/new/file" + std::to_string(i) + ".txt"] = content(rng, 100 << 10);
  return in;
}

// Peak RSS (KiB) of a child that only runs the merge.
long mergePeakKiB(const std::string& archive, const MergeInput& in) {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(grf::Merge(archive, in.files, in.deletes) ? 0 : 1);
  }
  int status;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("merge in child failed");
  return ru.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path() / "grf-bench";
  uint64_t sizeMiB = 1024;
  int entries = 20000, rounds = 5;
  bool keep = false, readBench = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMiB = std::stoull(argv[++i]);
    } else if (a == "--entries" && i + 1 < argc) {
      entries = std::stoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--merge-only") {
      readBench = false;
    } else if (a.starts_with("-")) {
      die("usage: grf_bench [work-dir] [--size-mib N] [--entries N] [--rounds N] [--keep] "
          "[--merge-only]");
    } else {
      dir = a;
    }
  }
  std::filesystem::create_directories(dir);
  const std::string base = dir + "/base.grf", work = dir + "/work.grf", copy = dir + "/copy.grf";

  auto t = Clock::now();
  buildArchive(base, sizeMiB << 20, entries);
  std::printf("built %s: %.1f MiB, %d entries in %.1f s\n", base.c_str(),
              double(std::filesystem::file_size(base)) / (1 << 20), entries, seconds(t));

  // ---- merge vs cp ----
  // Warm the page cache, and give cp an old copy to replace, as the merge replaces its archive.
  timeCp(base, work);
  timeCp(base, copy);
  const MergeInput in = mergeInput(work);
  std::vector<double> cps, cpSyncs, merges;
  for (int r = 0; r < rounds; r++) {
    ::sync();
    cps.push_back(timeCp(base, copy));
    ::sync();
    cpSyncs.push_back(timeCpSync(base, copy));
    ::sync();
    timeCp(base, work);
    ::sync();
    t = Clock::now();
    must(grf::Merge(work, in.files, in.deletes), "merge");
    merges.push_back(seconds(t));
  }
  const double cpT = median(cps), cpSyncT = median(cpSyncs), mergeT = median(merges);
  std::printf(
      "merge 10 files + 10 deletions: %.3f s   cp + sync: %.3f s   ratio %.2f (target <= 1.30)"
      "   (cp alone: %.3f s, ratio %.2f)\n",
      mergeT, cpSyncT, mergeT / cpSyncT, cpT, mergeT / cpT);

  // ---- read + inflate vs zlib alone ----
  if (readBench) {
    grf::Archive a = must(grf::Open(base), "open");
    const int fd = ::open(base.c_str(), O_RDONLY);
    std::string stored, out;
    std::vector<double> ours, zlibs;
    uint64_t total = 0;
    for (int r = 0; r < rounds; r++) {
      t = Clock::now();
      total = 0;
      for (const auto& e : a.Entries()) total += must(a.Read(e), "read").size();
      ours.push_back(seconds(t));

      t = Clock::now();
      uint64_t check = 0;
      for (const auto& e : a.Entries()) {
        stored.resize(e.CompressedSize);
        if (::pread(fd, stored.data(), stored.size(), off_t(46 + grf::detail::Access::Offset(e))) !=
            ssize_t(stored.size())) {
          die("pread");
        }
        out.resize(e.Size);
        uLongf n = e.Size;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                       reinterpret_cast<const Bytef*>(stored.data()), stored.size()) != Z_OK) {
          die("uncompress");
        }
        check += n;
      }
      zlibs.push_back(seconds(t));
      if (check != total) die("zlib and the reader disagree on the content size");
    }
    ::close(fd);
    const double oursT = median(ours), zlibT = median(zlibs);
    std::printf(
        "read + inflate every entry (%.1f MiB out): %.3f s   zlib alone: %.3f s   ratio %.2f "
        "(target <= 1.20)\n",
        double(total) / (1 << 20), oursT, zlibT, oursT / zlibT);
  }

  // ---- merge memory ----
  uint32_t largest = 0;
  {
    grf::Archive a = must(grf::Open(base), "open");
    for (const auto& e : a.Entries()) largest = std::max({largest, e.CompressedSize, e.Size});
  }
  timeCp(base, work);
  const long peak = mergePeakKiB(work, in);
  std::printf(
      "merge peak RSS: %.1f MiB (archive %.0f MiB, largest entry %.1f MiB, new files %.1f MiB)\n",
      double(peak) / 1024, double(std::filesystem::file_size(base)) / (1 << 20),
      double(largest) / (1 << 20), 10 * 100.0 / 1024);

  std::filesystem::remove(work);
  std::filesystem::remove(copy);
  if (!keep) std::filesystem::remove(base);
  return 0;
}
