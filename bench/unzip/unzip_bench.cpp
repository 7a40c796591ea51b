// Unpacking a full client: extractZip against `unzip -q` followed by a sync of the file system
// (extractZip ends with one), side by side in one run.
//
// Builds (once, kept under the work folder) a ZIP of about 1 GiB holding 20,000 files shaped
// like a game client (many small files, some large ones, content that deflates to about half),
// then unpacks it into empty folders, alternating the two tools, and prints the best time of
// each and their ratio. The archive is read once beforehand so both start from the page cache.
//
// Usage: unzip_bench [-dir DIR] [-mib N] [-files N] [-rounds N]
//   defaults: a folder under $TMPDIR, 1024 MiB, 20000 files, 2 rounds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "patcher/download.h"
#include "patcher/run.h"
#include "patcher/unzip.h"
#include "patcher/run_testutil.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every file's content is a window into one pattern buffer that lives until the archive is
// closed (libzip reads its sources only then), so memory stays at the largest file's size.
void buildArchive(const std::string& path, int64_t total, int files) {
  std::mt19937_64 rng(1);
  // Sizes: 90% small files sharing a tenth of the bytes, 10% large files with the rest.
  std::vector<int64_t> sizes(files);
  const int large = std::max(1, files / 10);
  const int64_t smallBytes = total / 10, largeBytes = total - smallBytes;
  for (int i = 0; i < files; i++) {
    sizes[i] = i < large ? largeBytes / large : smallBytes / std::max(1, files - large);
  }
  const int64_t maxSize = *std::max_element(sizes.begin(), sizes.end());
  // One pattern buffer: every third byte random, the rest a short cycle. Files are windows of it.
  std::string pattern(static_cast<size_t>(maxSize) + 65536, '\0');
  for (size_t i = 0; i < pattern.size(); i++)
    pattern[i] = static_cast<char>(i % 3 == 0 ? rng() : 'a' + i % 23);

  const std::string tmp = path + ".tmp";
  fs::remove(tmp);
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::fprintf(stderr, "zip_open %s failed (%d)\n", tmp.c_str(), err);
    std::exit(1);
  }
  for (int i = 0; i < files; i++) {
    // Forward slashes: unzip(1) treats backslashed names as a warning and a non-zero exit.
    std::string name = (i < large ? "data/big/" : "data/sprite/" + std::to_string(i % 97) + "/") +
                       "file" + std::to_string(i) + ".bin";
    size_t off = static_cast<size_t>(rng() % 65536);
    zip_source_t* src =
        zip_source_buffer(za, pattern.data() + off, static_cast<zip_uint64_t>(sizes[i]), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      std::fprintf(stderr, "zip add: %s\n", zip_strerror(za));
      std::exit(1);
    }
    zip_set_file_compression(za, idx, ZIP_CM_DEFLATE,
                             1);  // fast to build; inflating costs the same
    zip_file_set_mtime(za, idx, 1600000000 + i, 0);
  }
  std::fprintf(stderr, "building %s (%d files)\n", path.c_str(), files);
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip_close: %s\n", zip_strerror(za));
    std::exit(1);
  }
  fs::rename(tmp, path);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double runUnzip(const std::string& archive, const std::string& dir) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", dir.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "unzip failed (status %d)\n", status);
    std::exit(1);
  }
  // "sync -f": the unpacked files forced to the disk, as the launcher forces its own before the
  // state file records the full client.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::syncfs(fd) != 0) {
    std::fprintf(stderr, "syncfs %s failed\n", dir.c_str());
    std::exit(1);
  }
  ::close(fd);
  return seconds(Clock::now() - t0);
}

double runExtract(const std::string& archive, const std::string& dir) {
  auto t0 = Clock::now();
  if (auto st = patcher::extractZip(archive, dir, nullptr); !st) {
    std::fprintf(stderr, "extractZip: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = platform::TempDir() + "/unzip_bench";
  int64_t mib = 1024;
  int files = 20000, rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-dir")
      dir = v;
    else if (k == "-mib")
      mib = std::stoll(v);
    else if (k == "-files")
      files = std::stoi(v);
    else if (k == "-rounds")
      rounds = std::stoi(v);
  }
  fs::create_directories(dir);
  const std::string archive =
      dir + "/client-" + std::to_string(mib) + "m-" + std::to_string(files) + ".zip";
  if (!fs::exists(archive)) buildArchive(archive, mib << 20, files);
  std::fprintf(stderr, "archive: %s, %.1f MiB\n", archive.c_str(),
               fs::file_size(archive) / 1048576.0);
  (void)patcher::hashFile(archive, nullptr);  // into the page cache

  double bestOurs = 1e100, bestUnzip = 1e100;
  for (int r = 0; r < rounds; r++) {
    // Alternate which tool goes first so neither always gets the warmer disk.
    for (int k = 0; k < 2; k++) {
      const bool ours = (r + k) % 2 == 0;
      const std::string out = dir + (ours ? "/out-extractZip" : "/out-unzip");
      fs::remove_all(out);
      fs::create_directories(out);
      ::sync();
      double t = ours ? runExtract(archive, out) : runUnzip(archive, out);
      std::printf("round %d %-10s %.2f s\n", r + 1, ours ? "extractZip" : "unzip+sync", t);
      std::fflush(stdout);
      (ours ? bestOurs : bestUnzip) = std::min(ours ? bestOurs : bestUnzip, t);
      fs::remove_all(out);
    }
  }
  std::printf("best: extractZip %.2f s, unzip -q + sync %.2f s, ratio %.2f (target <= 1.00)\n",
              bestOurs, bestUnzip, bestOurs / bestUnzip);
  return 0;
}
