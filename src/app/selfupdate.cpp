#include "app/selfupdate.h"

#include <filesystem>

#include "app/app.h"
#include "app/buildinfo.h"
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

void SetOriginalArgs(int argc, char** argv) {
  originalArgs().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::vector<std::string>& OriginalArgs() { return originalArgs(); }

base::Result<bool> selfUpdateAt(const base::Context& ctx, const patcher::Client& client,
                                const patcher::ByteProgress& progress, const patcher::Manifest& m,
                                const std::string& version, const base::Result<std::string>& exe,
                                const std::vector<std::string>& args) {
  auto rec = patcher::NewerLauncher(version, m);
  if (!rec) return false;
  // A build without a version stamp cannot tell whether it is older, so it never replaces itself.
  if (version == kFallbackVersion) return false;
  if (!exe) return base::Fail(exe.error());

  TRY(client.UpdateSelf(ctx, *rec, *exe, progress));

  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  // Wherever the old build was started from, the new one starts in its own folder, where the
  // player's client lives.
  opts.dir = std::filesystem::path(*exe).parent_path().string();
  opts.inheritStdio = true;
  if (auto st = platform::StartProcess(argv, opts); !st) {
    return base::Fail(base::Wrap(
        st.error(), fmt::format("the launcher was updated to {}; start it again", rec->Version)));
  }
  return true;
}

base::Result<bool> selfUpdate(const base::Context& ctx, const patcher::Client& client,
                              const patcher::ByteProgress& progress, const patcher::Manifest& m) {
  // Only ask for the executable's path when there is an update to make.
  auto rec = patcher::NewerLauncher(Version(), m);
  if (!rec || Version() == kFallbackVersion) return false;
  return selfUpdateAt(ctx, client, progress, m, Version(), platform::ExecutablePath(),
                      OriginalArgs());
}

}  // namespace app
