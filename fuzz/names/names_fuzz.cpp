// Fuzz entry point: the fuzzer's bytes choose a name from the grammar of hostile spellings
// (applier/keptnames_testutil.h), which is then resolved in a real folder holding the kept
// files. Whenever the system reaches a kept file through a name the launcher accepts, the
// launcher must refuse every change that file is kept from.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "applier/keptnames_testutil.h"

namespace {

struct Folder {
  std::string dir;
  std::vector<applier::testing::FileId> ids;
  applier::KeptFiles kept = applier::KeptFiles::For("");
};

const Folder& folder() {
  static const Folder f = [] {
    Folder f;
    f.dir =
        (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/names-fuzz-XXXXXX");
    if (!::mkdtemp(f.dir.data())) std::abort();
    f.ids = applier::testing::MakeKeptFolder(f.dir);
    f.kept = applier::KeptFiles::In(f.dir, applier::testing::kTestExe);
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folder& f = folder();
  applier::testing::Choices c(data, size);
  // Several names per input, so that short inputs still explore.
  do {
    const std::string name = applier::testing::GenerateName(c);
    const std::string wrong = applier::testing::CheckName(f.dir, f.ids, f.kept, name);
    if (!wrong.empty()) {
      std::fprintf(stderr, "%s\n", wrong.c_str());
      std::abort();
    }
  } while (!c.Done());
  return 0;
}
