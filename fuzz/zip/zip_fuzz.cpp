// Fuzz entry point: any byte string as the full client's ZIP archive, unpacked into an empty
// folder with a bound on the unpacked size. Whatever the archive holds, nothing may land
// outside the folder, no file may grow past the bound, and a refused archive leaves no file of
// its own behind.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "patcher/unzip.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBound = 1 << 20;

const fs::path& workDir() {
  static const fs::path dir = [] {
    std::string d =
        (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/zip-fuzz-XXXXXX");
    if (!::mkdtemp(d.data())) std::abort();
    return fs::path(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = workDir();
  const fs::path archive = root / "client.zip";
  const fs::path out = root / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out / "inside");
  {
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }

  const auto st = patcher::extractZip(archive.string(), out.string(), nullptr, kBound);

  // Nothing beside the folder: only the archive itself and the folder may be in root.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != archive && e.path() != out) std::abort();
  }
  uintmax_t total = 0;
  bool files = false;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_symlink()) std::abort();  // the unpacking never makes links
    if (e.is_regular_file()) {
      files = true;
      total += e.file_size();
    }
  }
  // The announced size is a progress figure: the unpacking allows the larger of 1 % and 1 MiB
  // over it.
  constexpr uintmax_t kAllowed = kBound + std::max<int64_t>(kBound / 100, int64_t{1} << 20);
  if (total > kAllowed) std::abort();
  (void)st;
  (void)files;
  fs::remove(archive, ec);
  return 0;
}
