#include "patcher/launch.h"

#include <filesystem>

#include "platform/file.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "patcher/documents.h"
#include "patcher/internal.h"
#include "platform/platform.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;

std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p.empty() ? "." : p, ec);
  return ec ? p : a.lexically_normal().string();
}

}  // namespace

namespace detail {

base::Status shellRunAs(const std::string& file, const std::string& folder,
                        const std::vector<std::string>& args) {
  return platform::StartElevated(file, args, folder);
}

}  // namespace detail

std::vector<std::string> GameArgs(const std::string& ticket, const std::string& user) {
  return {"-t:" + ticket, user, "1", "zorva"};
}

base::Result<std::string> GameExe(const Client& c, const Manifest& m) {
  std::string name = detail::exeName(c, m);
  if (name.empty()) return base::Fail("no game exe configured (set exe= in ZorvaRO-Launcher.ini)");
  // The name may come from the patch server; it must not pick a program elsewhere on the disk.
  auto rel = base::RelPath::Parse(name);
  if (!rel) return base::Failf("game exe {} is not inside the client folder", base::Quote(name));
  std::string path = base::Join(c.Config().Dir, *rel);
  if (!platform::IsFile(path) && !platform::IsFolder(path))
    return base::Failf("game exe not found: {}", path);
  return path;
}

base::Status Launch(const Client& c, const std::vector<std::string>& args, const Manifest& m) {
  // Absolute, because the child changes into the client folder before the program is looked up.
  const std::string exe = absolute(TRY(GameExe(c, m)));
  const std::string dir = absolute(c.Config().Dir);

  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.dir = dir;
  auto started = platform::StartProcess(argv, opts);
  if (started) return {};
  if (detail::shellRunAs(exe, dir, args)) return {};
  return started;
}

}  // namespace patcher
