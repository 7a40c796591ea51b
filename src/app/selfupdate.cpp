#include "app/selfupdate.h"

#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "app/buildinfo.h"
#include "app/folderlock.h"
#include "app/options.h"
#include "base/pathname.h"
#include "base/strings.h"
#include "patcher/download.h"
#include "patcher/documents.h"
#include "patcher/selfupdate.h"
#include "platform/platform.h"

namespace app {

namespace {
std::vector<std::string>& originalArgs() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void SetOriginalArgs(std::vector<std::string> args) { originalArgs() = std::move(args); }

const std::vector<std::string>& OriginalArgs() { return originalArgs(); }

base::Result<bool> selfUpdateAt(const base::Context& ctx, const patcher::Client& client,
                                const patcher::ByteProgress& progress, const patcher::Manifest& m,
                                const std::string& version, const base::Result<std::string>& exe,
                                const std::vector<std::string>& args, patcher::Sources* sources,
                                const MirrorNote& note) {
  auto rec = patcher::NewerLauncher(version, m);
  if (!rec) return false;
  // A build without a version stamp cannot tell whether it is older, so it never replaces itself.
  if (version == kFallbackVersion) return false;
  if (!exe) return base::Fail(exe.error());
  // A build that has just replaced itself and started again does not do so twice: a host that
  // offers two builds in turn, each labelled newer than what it really is, would otherwise
  // have the launcher update and restart for ever.
  if (std::ranges::find(args, kRestartedFlag) != args.end()) {
    std::string text = fmt::format(
        "the launcher has just updated itself; the patch server offers version {} again, but "
        "the launcher replaces itself only once per start: carrying on with version {}",
        rec->Version, version);
    if (note) {
      note(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return false;
  }
  // The offered file is the one already running (a server that labels a build with a version it
  // does not carry): updating would start this same build again, which would update again, for
  // ever. The running build carries on instead.
  if (auto own = patcher::hashFile(*exe, nullptr);
      own && base::EqualsIgnoreCase(*own, rec->SHA256)) {
    std::fprintf(stderr,
                 "the launcher offered as version %s is this very build (version %s); not updating "
                 "again\n",
                 rec->Version.c_str(), version.c_str());
    return false;
  }

  TRY(patcher::UpdateSelf(client, ctx, *rec, *exe, progress, sources, note));

  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // Found among the new build's arguments wherever it stands, so a word that ends the options
  // before it does not hide it.
  argv.push_back(kRestartedFlag);
  platform::ProcessOptions opts;
  // Wherever the old build was started from, the new one starts in its own folder, where the
  // player's client lives.
  opts.dir = base::DirName(*exe);
  opts.inheritStdio = true;
  // The new build takes the client folder's lock as it starts, while this process is still
  // ending; this process changes nothing more once the new one runs.
  UnlockClientFolder();
  if (auto st = platform::StartProcess(argv, opts); !st) {
    TRY(RelockClientFolder());
    return base::Fail(base::Wrap(
        st.error(), fmt::format("the launcher was updated to {}; start it again", rec->Version)));
  }
  return true;
}

base::Result<bool> selfUpdate(const base::Context& ctx, const patcher::Client& client,
                              const patcher::ByteProgress& progress, const patcher::Manifest& m,
                              patcher::Sources* sources, const MirrorNote& note) {
  // Only ask for the executable's path when there is an update to make.
  auto rec = patcher::NewerLauncher(Version(), m);
  if (!rec || Version() == kFallbackVersion) return false;
  return selfUpdateAt(ctx, client, progress, m, Version(), platform::ExecutablePath(),
                      OriginalArgs(), sources, note);
}

}  // namespace app
