#include "patcher/verify.h"

#include "base/relpath.h"
#include "applier/migrate.h"
#include "grf/grf.h"
#include "patcher/documents.h"
#include "patcher/internal.h"
#include "platform/file.h"

namespace patcher {

base::Status Verify(const Client& c, const VerifyProgress& progress, const Manifest& m,
                    VerifyReport* report) {
  const Config& cfg = c.Config();
  VerifyReport local;
  VerifyReport& r = report ? *report : local;
  r = {};
  const std::string exe = detail::exeName(c, m);
  r.Archive = applier::ArchiveName(cfg.Dir, exe);
  for (const std::string& name : {std::string("data.grf"), exe}) {
    // A game name that would lie outside the folder cannot be there.
    auto rel = base::RelPath::Parse(name);
    if (!name.empty() && (!rel || !platform::Exists(base::Join(cfg.Dir, *rel))))
      r.Missing.push_back(name);
  }

  const std::string path = base::JoinOwn(cfg.Dir, r.Archive);
  if (!platform::Exists(path)) return {};
  auto a = grf::Open(path);
  if (!a) return base::Fail(base::Wrap(a.error(), r.Archive));

  const auto& entries = a->Entries();
  const int n = static_cast<int>(entries.size());
  for (int j = 0; j < n; j++) {
    // Through a bounded buffer: one entry may be gigabytes.
    if (auto content = a->Stream(entries[j], nullptr, /*exact=*/false); !content) {
      r.Files = j;
      return base::Fail(base::Wrap(content.error(),
                                   fmt::format("{} is damaged ({})", r.Archive, entries[j].Name)));
    }
    // Reading every file takes a while; reporting each one would flood the page.
    if (progress && (j % 50 == 0 || j + 1 == n)) progress(j + 1, n);
  }
  r.Files = n;
  (void)a->Close();
  return {};
}

}  // namespace patcher
