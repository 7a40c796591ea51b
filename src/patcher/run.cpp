#include "patcher/run.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "applier/applier.h"
#include "applier/migrate.h"
#include "base/relpath.h"
#include "base/saturate.h"
#include "platform/file.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "patcher/download.h"
#include "patcher/internal.h"
#include "patcher/plan.h"
#include "patcher/rate.h"
#include "patcher/unzip.h"
#include "platform/platform.h"
#include "base/scope.h"

namespace patcher {

namespace detail {

std::string exeName(const Client& c, const Manifest& m) {
  return c.Config().Exe.empty() ? NameText(m.GameExe) : c.Config().Exe;
}

int64_t diskFree(const Client& c, const std::string& dir) {
  if (!c.Config().DiskFree) return 0;
  auto n = c.Config().DiskFree(dir);
  if (!n) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(*n, std::numeric_limits<int64_t>::max()));
}

base::Status checkDownloadName(const std::string& dir, const std::optional<base::RelPath>& file,
                               const std::string& exe) {
  if (!file) {
    return base::Failf("the manifest names the file {}, which would lie outside the client folder",
                       base::Quote(""));
  }
  // The download is removed once used, or when it fails: under a kept name, that would be the
  // kept file gone.
  if (auto why = applier::KeptFiles::In(dir, exe).Why(*file, applier::Change::kDownload)) {
    return base::Failf(
        "the manifest names the file {} for a download, which would replace a file the game or "
        "the launcher needs ({})",
        base::Quote(file->str()), *why);
  }
  return {};
}

}  // namespace detail

using detail::checkDownloadName;
using detail::diskFree;
using detail::exeName;

namespace {

std::string downloadMessage(const patcher::Patch& p, int64_t done, int64_t total) {
  return fmt::format("Downloading {} ({} / {})", p.Name, human(done), human(total));
}

// A patch downloaded and checked on a thread of its own while the one before it is applied:
// over a real round trip the network then hides the local work (the syncs that make each step
// durable). Reports stay on the run's thread: Wait passes them on from there, so the steps
// report in order and the callback is never called from two threads.
class PatchFetch {
 public:
  PatchFetch(const Client& c, const base::Context& ctx, const patcher::Patch& p, std::string path,
             Sources& sources)
      : patch_(p), path_(std::move(path)) {
    auto [child, cancel] = base::WithCancel(ctx);
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, &c, &sources, child = std::move(child)] {
      FileFetch f{.rel = "files/" + patch_.File->str(),
                  .file = patch_.File->str(),
                  .dest = path_,
                  .size = patch_.Size,
                  .sha256 = patch_.SHA256};
      f.progress = [this](int64_t done, int64_t total) {
        queue(Phase::kDownload, done, total, downloadMessage(patch_, done, total), true);
      };
      f.verifying = [this] { queue(Phase::kVerify, 0, 0, "Verifying " + patch_.Name, false); };
      f.note = [this](const std::string& text) { queue(Phase::kDownload, 0, 0, text, false); };
      base::Status st = fetchFile(c, child, sources, f);
      // Unusable once the fetch failed (a checksum that could not be read): it goes.
      if (!st) (void)platform::RemoveIfExists(path_);
      std::lock_guard lk(mu_);
      status_ = std::move(st);
      over_ = true;
      cv_.notify_one();
    });
  }
  PatchFetch(const PatchFetch&) = delete;
  PatchFetch& operator=(const PatchFetch&) = delete;

  // A fetch nobody waited for (the run failed or was canceled first) is stopped; a patch it
  // already finished goes too, as a run that stops leaves no finished patch file behind. A
  // partial file stays for the next run to resume.
  ~PatchFetch() {
    cancel_();
    thread_.join();
    if (!taken_ && status_) (void)platform::RemoveIfExists(path_);
  }

  const std::string& Path() const { return path_; }

  // Waits for the download and its check, passing their reports to rep.
  base::Status Wait(const Reporter& rep) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return over_ || !reports_.empty(); });
      if (!reports_.empty()) {
        std::vector<Report> now = std::move(reports_);
        reports_.clear();
        lk.unlock();
        for (const auto& r : now) rep(r.phase, r.done, r.total, r.message);
        lk.lock();
        continue;
      }
      taken_ = true;
      return status_;
    }
  }

 private:
  struct Report {
    Phase phase;
    int64_t done, total;
    std::string message;
    bool progress;  // a byte count that the next one replaces
  };

  void queue(Phase phase, int64_t done, int64_t total, std::string message, bool progress) {
    std::lock_guard lk(mu_);
    // The run's thread may be busy applying the patch before: of the byte counts meanwhile
    // only the latest matters, but no line for the player is lost.
    if (progress && !reports_.empty() && reports_.back().progress) reports_.pop_back();
    reports_.push_back({phase, done, total, std::move(message), progress});
    cv_.notify_one();
  }

  const patcher::Patch patch_;
  const std::string path_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  bool over_ = false, taken_ = false;
  base::Status status_;
  std::thread thread_;
};

// Applies a downloaded and checked patch; the patch file goes either way.
base::Status finishPatch(const Client& c, const patcher::Patch& p, const std::string& path,
                         const Reporter& rep, const std::string& exe) {
  const std::string dir = c.Config().Dir;
  // The patch is only a carrier: once applied, or found unusable, it goes.
  base::ScopeExit remove{[&] { (void)platform::RemoveIfExists(path); }};

  rep(Phase::kApply, 0, 0, "Installing " + p.Name);
  const applier::Applied done =
      TRY_WRAP(applier::Apply(dir, exe, path, p.Deletes), "apply " + p.File->str());
  for (const auto& kept : done.Kept) {
    rep(Phase::kApply, 0, 0,
        fmt::format("{} asks to {} {}, {}, which the launcher keeps: left as it is", p.Name,
                    kept.deletion ? "delete" : "replace", kept.name, kept.why));
  }
  return {};
}

base::Status installBase(const Client& c, const base::Context& ctx, const patcher::Base& b,
                         const Reporter& rep, const std::string& exe, State& state,
                         Sources& sources) {
  const std::string dir = c.Config().Dir;
  const std::string& file = b.File->str();
  const std::string path = base::Join(dir, *b.File);
  TRY(platform::MakeDirs(dir));

  rep(Phase::kDownload, 0, b.Size, "Downloading the full client");
  FileFetch f{
      .rel = "files/" + file, .file = file, .dest = path, .size = b.Size, .sha256 = b.SHA256};
  f.progress = [&](int64_t done, int64_t total) {
    rep(Phase::kDownload, done, total,
        fmt::format("Downloading the full client ({} / {})", human(done), human(total)));
  };
  f.verifying = [&] { rep(Phase::kVerify, 0, b.Size, "Verifying the full client"); };
  f.hashed = [&](int64_t hashed) {
    rep(Phase::kVerify, hashed, b.Size,
        fmt::format("Verifying the full client ({} / {})", human(hashed), human(b.Size)));
  };
  f.note = [&](const std::string& text) { rep(Phase::kDownload, 0, 0, text); };
  TRY(fetchFile(c, ctx, sources, f));

  // From the first unpacked file until the step is recorded, the folder may hold the game's
  // executable without the rest of the client; the mark makes the next run unpack again.
  state.Unpacking = file;
  TRY(WriteState(dir, state));

  // A manifest need not give `unpacked`; the free space is then the bound, so a valid manifest
  // still installs and a lying archive still cannot fill the disk.
  int64_t bound = b.Unpacked;
  if (bound <= 0) {
    const int64_t free = diskFree(c, dir);
    bound = free > 0 ? free : kAnyUnpackedSize;
  }
  rep(Phase::kExtract, 0, b.Unpacked, "Unpacking the full client");
  TRY_WRAP(
      extractZip(
          path, dir,
          [&](int64_t done) {
            rep(Phase::kExtract, done, b.Unpacked,
                fmt::format("Unpacking the full client ({} / {})", human(done), human(b.Unpacked)));
          },
          bound),
      "unpack " + file);
  (void)platform::RemoveIfExists(path);

  TRY(applier::Migrate(dir, exe));
  const std::string grfPath = base::JoinOwn(dir, applier::ArchiveName(dir, exe));
  if (!platform::Exists(grfPath)) {
    // Patches merge into this archive, so it has to exist, if only empty. A merge of nothing
    // builds it beside its name and renames it in: written in place, a run killed before the
    // header went in would leave a file that every later merge refuses as "not a GRF file".
    TRY(grf::Merge(grfPath, {}, {}));
  }
  return {};
}

}  // namespace

base::Status Run(const Client& c, const base::Context& ctx, bool reset, const ProgressFunc& cb,
                 const Manifest& m, RunResult* out, Sources* sources) {
  const Config& cfg = c.Config();
  std::optional<Sources> own;
  if (!sources) sources = &own.emplace(cfg.Server, m.Mirrors, m.Parallel);
  RunResult local;
  RunResult& res = out ? *out : local;
  res = {};
  auto report = [&](const Progress& p) {
    if (cb) cb(p);
  };

  // Read once: every step below is told the name rather than the manifest.
  const std::string exe = exeName(c, m);
  State state = LoadState(c);
  if (reset) {
    state = StartingOver(state);
    // The reset reinstalls every patch, which rebuilds the patch archive's content; one that
    // cannot be read at all would stop the first merge, so it goes.
    const std::string archive = base::JoinOwn(cfg.Dir, applier::ArchiveName(cfg.Dir, exe));
    if (auto a = grf::Open(archive); !a && !base::Is(a.error(), platform::ErrNotExist))
      TRY(platform::RemoveIfExists(archive));
  }

  // The closing step: point a locally served client at this machine, and record that the folder
  // now covers every published patch.
  auto closing = [&]() -> base::Status {
    TRY(detail::localize(c, m));
    // Which of the two names the archive has would mean reading the game's executable again.
    for (const char* name : {applier::kLocalGRF, applier::kEmbeddedGRF})
      grf::RemoveMergeLeftover(base::JoinOwn(cfg.Dir, name));
    int latest = 0;
    for (const auto& p : m.Patches) latest = std::max(latest, p.ID);
    if (state.Applied < latest) {
      state.Applied = latest;
      TRY(WriteState(cfg.Dir, state));
    }
    return {};
  };

  const Plan plan = MakePlan(c, state, m);
  if (plan.Steps.empty()) {
    Progress p;
    p.Phase = Phase::kDone;
    p.Fraction = 1;
    p.Message = "Client is up to date.";
    report(p);
    return closing();
  }

  // A download never replaces what the player's game or the launcher needs; refused before
  // anything is fetched.
  for (const auto& s : plan.Steps) TRY(checkDownloadName(cfg.Dir, FileOf(s), exe));

  // Sizes come from the server: the sum saturates rather than wraps into a small number.
  const int64_t need = base::SatAdd(plan.Disk, kDiskMargin);
  if (int64_t free = diskFree(c, cfg.Dir); free > 0 && free < need) {
    return base::Failf("not enough free disk space: this needs {}, only {} is free", human(need),
                       human(free));
  }

  int64_t before = 0;
  const int total = static_cast<int>(plan.Steps.size());
  // A fetch still running when the run ends early is stopped as this goes.
  std::unique_ptr<PatchFetch> next;
  for (int i = 0; i < total; i++) {
    const Step& s = plan.Steps[i];
    StepReporter rep(plan, s, i + 1, before, cb);
    Reporter fn = std::ref(rep);
    if (const auto* b = std::get_if<BaseStep>(&s)) {
      TRY(installBase(c, ctx, b->Base, fn, exe, state, *sources));
      state.Base = b->Base.File->str();
      // The folder now holds exactly what the full client covers; an older, higher number would
      // make the next plan skip the patches between the two.
      state.Applied = b->Base.Through;
      state.Unpacking.clear();
      TRY(WriteState(cfg.Dir, state));
      res.base = true;
    } else {
      const auto& p = std::get<PatchStep>(s).Patch;
      std::unique_ptr<PatchFetch> fetch = std::move(next);
      const std::string path = base::Join(cfg.Dir, *p.File);
      if (!fetch) {
        // A full client unpacked by this run may have brought a DATA.INI with more archives.
        TRY(checkDownloadName(cfg.Dir, p.File, exe));
        fetch = std::make_unique<PatchFetch>(c, ctx, p, path, *sources);
      }
      fn(Phase::kDownload, 0, p.Size, "Downloading " + p.Name);
      TRY(fetch->Wait(fn));
      // The next patch downloads while this one is applied; never into the same file.
      if (i + 1 < total) {
        if (const auto* n = std::get_if<PatchStep>(&plan.Steps[i + 1]);
            n && !base::SameFile(*n->Patch.File, *p.File)) {
          TRY(checkDownloadName(cfg.Dir, n->Patch.File, exe));
          next = std::make_unique<PatchFetch>(c, ctx, n->Patch, base::Join(cfg.Dir, *n->Patch.File),
                                              *sources);
        }
      }
      TRY(finishPatch(c, p, path, fn, exe));
      state.Applied = p.ID;
      TRY(WriteState(cfg.Dir, state));
      res.patches++;
    }
    rep(Phase::kDone, 0, 0, "");
    before = base::SatAdd(before, Work(s));
  }

  TRY(closing());

  Progress p;
  p.Index = p.Total = total;
  p.Phase = Phase::kDone;
  p.Fraction = 1;
  p.Message = fmt::format("All {} step(s) installed.", total);
  report(p);
  return {};
}

}  // namespace patcher
