#include "patcher/run.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

#include "applier/applier.h"
#include "applier/migrate.h"
#include "platform/file.h"
#include "base/strings.h"
#include "grf/grf.h"
#include "patcher/download.h"
#include "patcher/rate.h"
#include "platform/platform.h"

namespace patcher {

namespace {

constexpr size_t kCopyPiece = 1 << 20;
constexpr int64_t kExtractReportEvery = 8 << 20;

// libzip's texts start with a capital; the launcher's messages do not.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A folder entry by its stored mode, read as the creating system wrote it.
bool storedAsFolder(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attr >> 16) & 0170000) == 0040000;  // S_IFDIR in the Unix mode
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:  // some writers put NTFS here
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

// Offset and scale of a phase within its step, in work units.
std::pair<int64_t, int64_t> place(const Step& step, const std::string& phase) {
  if (step.Kind == kStepBase && step.Base) {
    const int64_t size = step.Base->Size;
    if (phase == "download") return {0, size};
    if (phase == "verify") return {size, size};
    if (phase == "extract") return {2 * size, step.Base->Unpacked};
  }
  if (phase == "done") return {step.work, 0};
  if (step.Kind == kStepPatch && step.Patch) {
    const int64_t size = step.Patch->Size;
    if (phase == "download") return {0, size};
    return {size, size};
  }
  return {0, 0};
}

// Turns one step's (phase, done, total, message) into Progress records.
class StepReporter {
 public:
  StepReporter(const Plan& plan, const Step& step, int index, int64_t before,
               const ProgressFunc& cb)
      : plan_(plan), step_(step), index_(index), before_(before), cb_(cb) {}

  void operator()(const std::string& phase, int64_t done, int64_t total,
                  const std::string& message) {
    Progress p;
    p.Fraction = stepFraction(plan_, step_, before_, phase, done, total);
    p.Kind = step_.Kind;
    if (step_.Patch) {
      p.Patch = step_.Patch;
      p.Name = step_.Patch->Name;
    }
    p.Index = index_;
    p.Total = static_cast<int>(plan_.Steps.size());
    p.Phase = phase;
    p.Done = done;
    p.Bytes = total;
    p.Message = message;
    if (total > 0) {
      if (phase != lastPhase_) {
        meter_.Reset();
        lastPhase_ = phase;
      }
      p.Rate = meter_.Observe(done, RateMeter::Clock::now());
    }
    if (cb_) cb_(p);
  }

 private:
  const Plan& plan_;
  const Step& step_;
  int index_;
  int64_t before_;
  const ProgressFunc& cb_;
  RateMeter meter_;
  std::string lastPhase_;
};

const std::string& stepFile(const Step& s) {
  static const std::string none;
  if (s.Base) return s.Base->File;
  if (s.Patch) return s.Patch->File;
  return none;
}

}  // namespace

double stepFraction(const Plan& plan, const Step& step, int64_t before, const std::string& phase,
                    int64_t done, int64_t total) {
  // A plan whose files are all empty has no measure; it counts as finished throughout.
  if (plan.Work <= 0) return 1.0;
  auto [offset, scale] = place(step, phase);
  int64_t part = 0;
  if (total > 0 && scale > 0) {
    part = static_cast<int64_t>(static_cast<double>(scale) * static_cast<double>(done) /
                                static_cast<double>(total));
  }
  return std::min(1.0,
                  static_cast<double>(before + offset + part) / static_cast<double>(plan.Work));
}

int Progress::Percent() const { return static_cast<int>(Fraction * 100 + 0.5); }

base::Json ToJSON(const Progress& p) {
  base::Json j = base::Json::object();
  j["kind"] = p.Kind;
  j["patch"] = p.Patch ? ToJSON(*p.Patch) : base::Json(nullptr);
  j["name"] = p.Name;
  j["index"] = p.Index;
  j["total"] = p.Total;
  j["phase"] = p.Phase;
  j["done"] = p.Done;
  j["bytes"] = p.Bytes;
  j["fraction"] = p.Fraction;
  j["rate"] = p.Rate;
  j["message"] = p.Message;
  return j;
}

base::Result<std::string> clientPath(const std::string& dir, const std::string& file) {
  std::string norm = base::ReplaceAll(file, "\\", "/");
  bool outside = norm.empty() || norm[0] == '/' ||
                 (norm.size() >= 2 && norm[1] == ':' &&
                  ((norm[0] >= 'A' && norm[0] <= 'Z') || (norm[0] >= 'a' && norm[0] <= 'z')));
  for (const auto& part : base::Split(norm, '/')) outside = outside || part == "..";
  if (outside) {
    return base::Failf("the manifest names the file {}, which would lie outside the client folder",
                       base::Quote(file));
  }
  return dir + "/" + file;
}

int64_t diskFree(const std::string& dir) {
  auto n = platform::DiskFree(dir);
  if (!n) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(*n, std::numeric_limits<int64_t>::max()));
}

base::Status extractZip(const std::string& archive, const std::string& dir,
                        const std::function<void(int64_t)>& progress) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string why = lowerFirst(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::Failf("open {}: {}", archive, why);
  }

  auto buf = std::make_unique_for_overwrite<char[]>(kCopyPiece);
  // Every file is written through the client folder's walk, as a patch's loose files are, so a
  // link already in the folder cannot carry the client elsewhere on the disk. Entries of one
  // folder usually lie together, so the last folder walked to is kept for the next entry.
  platform::Dir root = TRY(platform::Dir::Open(dir, true));
  std::string parentRel = "\x01";  // no folder yet
  platform::Dir parent;

  int64_t written = 0;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0) {
      return base::Failf("{}: {}", archive, lowerFirst(zip_strerror(za.get())));
    }
    const std::string stored = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    std::string name = base::ReplaceAll(stored, "\\", "/");
    const bool folder = (!name.empty() && name.back() == '/') || storedAsFolder(za.get(), i);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Only real steps out of the folder are refused: "readme..txt" is an ordinary name.
    if (!applier::cleanRel(name)) {
      return base::Failf("unsafe path in archive: {}", base::Quote(stored));
    }

    if (folder) {
      TRY(root.Walk(name + "/", true));
      continue;
    }

    const auto slash = name.rfind('/');
    const std::string rel = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (rel != parentRel) {
      parent = TRY(root.Walk(name, true));
      parentRel = rel;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za.get(), i, 0));
    if (!zf) return base::Failf("{}: {}", name, lowerFirst(zip_strerror(za.get())));
    // Opening for writing never follows a link: one planted under this name is refused.
    platform::File out = TRY(parent.OpenFile(leaf, platform::Mode::kCreate));
    for (;;) {
      zip_int64_t got = zip_fread(zf.get(), buf.get(), kCopyPiece);
      if (got < 0) return base::Failf("{}: {}", name, lowerFirst(zip_file_strerror(zf.get())));
      if (got == 0) break;
      TRY(out.Write(std::string_view(buf.get(), static_cast<size_t>(got))));
      written += got;
      if (progress && written % kExtractReportEvery < static_cast<int64_t>(kCopyPiece))
        progress(written);
    }
    // Programs packed on Unix-like systems keep their execute permission, as unzip does; without
    // it a client whose game is a native program could not be started after the install.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attr) == 0 &&
        (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && ((attr >> 16) & 0111) != 0) {
      (void)out.SetExecutable();
    }
    if (st.valid & ZIP_STAT_MTIME) (void)out.SetModTime(st.mtime);
    TRY(out.Close());
  }
  if (progress) progress(written);
  return {};
}

base::Status installPatch(const Client& c, const base::Context& ctx, const patcher::Patch& p,
                          const Reporter& rep, const Manifest& m) {
  const std::string dir = c.Config().Dir;
  const std::string path = TRY(clientPath(dir, p.File));

  rep("download", 0, p.Size, "Downloading " + p.Name);
  TRY_WRAP(c.downloadFile(ctx, "files/" + p.File, path, p.Size,
                          [&](int64_t done, int64_t total) {
                            rep("download", done, total,
                                fmt::format("Downloading {} ({} / {})", p.Name, human(done),
                                            human(total)));
                          }),
           "download " + p.File);
  // The patch is only a carrier: once applied, or found unusable, it goes.
  struct Remove {
    const std::string& path;
    ~Remove() { (void)platform::RemoveIfExists(path); }
  } remove{path};

  rep("verify", 0, 0, "Verifying " + p.Name);
  std::string sum = TRY(hashFile(path, nullptr));
  if (!base::EqualFold(sum, p.SHA256))
    return base::Failf("{} is corrupt (checksum mismatch); try again", p.File);

  rep("apply", 0, 0, "Installing " + p.Name);
  (void)TRY_WRAP(applier::Apply(dir, c.exeName(m), path, p.Deletes), "apply " + p.File);
  return {};
}

base::Status installBase(const Client& c, const base::Context& ctx, const patcher::Base& b,
                         const Reporter& rep, const Manifest& m, State& state) {
  const std::string dir = c.Config().Dir;
  const std::string path = TRY(clientPath(dir, b.File));
  TRY(platform::MakeDirs(dir));

  rep("download", 0, b.Size, "Downloading the full client");
  TRY_WRAP(c.downloadFile(ctx, "files/" + b.File, path, b.Size,
                          [&](int64_t done, int64_t total) {
                            rep("download", done, total,
                                fmt::format("Downloading the full client ({} / {})", human(done),
                                            human(total)));
                          }),
           "download " + b.File);

  rep("verify", 0, b.Size, "Verifying the full client");
  std::string sum = TRY(hashFile(path, [&](int64_t hashed) {
    rep("verify", hashed, b.Size,
        fmt::format("Verifying the full client ({} / {})", human(hashed), human(b.Size)));
  }));
  if (!base::EqualFold(sum, b.SHA256)) {
    (void)platform::RemoveIfExists(path);
    return base::Failf("{} is corrupt (checksum mismatch); try again", b.File);
  }

  // From the first unpacked file until the step is recorded, the folder may hold the game's
  // executable without the rest of the client; the mark makes the next run unpack again.
  state.Unpacking = b.File;
  TRY(WriteState(dir, state));

  rep("extract", 0, b.Unpacked, "Unpacking the full client");
  TRY_WRAP(extractZip(path, dir,
                      [&](int64_t done) {
                        rep("extract", done, b.Unpacked,
                            fmt::format("Unpacking the full client ({} / {})", human(done),
                                        human(b.Unpacked)));
                      }),
           "unpack " + b.File);
  (void)platform::RemoveIfExists(path);

  const std::string exe = c.exeName(m);
  TRY(applier::Migrate(dir, exe));
  const std::string grfPath = dir + "/" + applier::ArchiveName(dir, exe);
  if (!platform::Exists(grfPath)) {
    // Patches merge into this archive, so it has to exist, if only empty. A merge of nothing
    // builds it beside its name and renames it in: written in place, a run killed before the
    // header went in would leave a file that every later merge refuses as "not a GRF file".
    TRY(grf::Merge(grfPath, {}, {}));
  }
  return {};
}

patcher::Plan runPlan(const Client& c, const State& state, const Manifest& m) {
  patcher::Plan plan = c.Plan(state, m);
  if (state.Unpacking.empty() || !m.Base || plan.NeedBase) return plan;
  // The folder holds a partly unpacked client: plan as if the full client were being installed
  // now, then put its step in front.
  State assumed = state;
  assumed.Base = m.Base->File;
  plan = c.Plan(assumed, m);
  Step s;
  s.Kind = kStepBase;
  s.Base = *m.Base;
  s.work = 2 * m.Base->Size + m.Base->Unpacked;
  plan.Steps.insert(plan.Steps.begin(), std::move(s));
  plan.NeedBase = true;
  plan.Download += m.Base->Size;
  plan.Disk += m.Base->Size + m.Base->Unpacked;
  plan.Work += 2 * m.Base->Size + m.Base->Unpacked;
  return plan;
}

base::Status Client::Run(const base::Context& ctx, bool reset, const ProgressFunc& cb,
                         const patcher::Manifest& m, RunResult* out) const {
  RunResult local;
  RunResult& res = out ? *out : local;
  res = {};
  auto report = [&](const Progress& p) {
    if (cb) cb(p);
  };

  State state = LoadState();
  // A reset forgets what was installed, not that the folder holds a half-unpacked client.
  if (reset) state = State{0, "", state.Unpacking};

  // The closing step: point a locally served client at this machine, and record that the folder
  // now covers every published patch.
  auto closing = [&]() -> base::Status {
    TRY(localize(m));
    // Which of the two names the archive has would mean reading the game's executable again.
    for (const char* name : {applier::kLocalGRF, applier::kEmbeddedGRF})
      grf::RemoveMergeLeftover(cfg.Dir + "/" + name);
    int latest = 0;
    for (const auto& p : m.Patches) latest = std::max(latest, p.ID);
    if (state.Applied < latest) {
      state.Applied = latest;
      TRY(WriteState(cfg.Dir, state));
    }
    return {};
  };

  const patcher::Plan plan = runPlan(*this, state, m);
  if (plan.Steps.empty()) {
    Progress p;
    p.Phase = "done";
    p.Fraction = 1;
    p.Message = "Client is up to date.";
    report(p);
    return closing();
  }

  for (const auto& s : plan.Steps) TRY(clientPath(cfg.Dir, stepFile(s)));

  if (int64_t free = diskFree(cfg.Dir); free > 0 && free < plan.Disk + kDiskMargin) {
    return base::Failf("not enough free disk space: this needs {}, only {} is free",
                       human(plan.Disk + kDiskMargin), human(free));
  }

  int64_t before = 0;
  const int total = static_cast<int>(plan.Steps.size());
  for (int i = 0; i < total; i++) {
    const Step& s = plan.Steps[i];
    StepReporter rep(plan, s, i + 1, before, cb);
    Reporter fn = std::ref(rep);
    if (s.Kind == kStepBase) {
      TRY(installBase(*this, ctx, *s.Base, fn, m, state));
      state.Base = s.Base->File;
      // The folder now holds exactly what the full client covers; an older, higher number would
      // make the next plan skip the patches between the two.
      state.Applied = s.Base->Through;
      state.Unpacking.clear();
      TRY(WriteState(cfg.Dir, state));
      res.base = true;
    } else {
      TRY(installPatch(*this, ctx, *s.Patch, fn, m));
      state.Applied = s.Patch->ID;
      TRY(WriteState(cfg.Dir, state));
      res.patches++;
    }
    rep("done", 0, 0, "");
    before += s.work;
  }

  TRY(closing());

  Progress p;
  p.Index = p.Total = total;
  p.Phase = "done";
  p.Fraction = 1;
  p.Message = fmt::format("All {} step(s) installed.", total);
  report(p);
  return {};
}

}  // namespace patcher
