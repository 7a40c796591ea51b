// Fuzz entry point: any byte string as a GRF archive. Open it, read every entry, and merge it
// with one addition and one deletion, which walks the copy-run logic over hostile tables.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "grf/grf.h"

namespace {

// The input lives in a memory file so that each run costs no disk I/O.
int inputFd() {
  static const int fd = ::memfd_create("grf-fuzz-input", 0);
  if (fd < 0) std::abort();
  return fd;
}

const std::string& workDir() {
  static const std::string dir = [] {
    std::string d =
        (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/grf-fuzz-XXXXXX");
    if (!::mkdtemp(d.data())) std::abort();
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = inputFd();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto a = grf::Open(path);
  if (!a) return 0;
  std::string firstName;
  for (const grf::Entry& e : a->Entries()) {
    if (firstName.empty()) firstName = e.Name;
    if (auto r = a->Read(e); r && r->size() > e.Size) std::abort();  // never more than Size
  }
  if (!a->Close()) std::abort();

  // Merge a copy of the input: the merge replaces the file it is given.
  const std::string copy = workDir() + "/a.grf";
  {
    FILE* f = std::fopen(copy.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (grf::Merge(copy, {{"fuzz/added.txt", "added"}}, {firstName})) {
    auto m = grf::Open(copy);
    if (!m) std::abort();  // whatever a merge writes must open again
    for (const grf::Entry& e : m->Entries()) (void)m->Read(e);
  }
  ::unlink(copy.c_str());
  return 0;
}
