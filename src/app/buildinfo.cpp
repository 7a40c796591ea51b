#include "app/buildinfo.h"

#include "build_settings.h"
#include "launcherfile/buildinfo.h"
#include "platform/platform.h"

namespace app {
namespace {

// The markers must stay in the executable as bytes read at run time, so that a shipped file
// can be found and edited in place; read through a volatile pointer, an optimising compiler
// can neither fold them into their values nor drop them.
const char* stored(const char* marker) {
  const char* volatile p = marker;
  return p;
}

}  // namespace

std::string readMarker(std::string_view marker, std::string_view prefix,
                       std::string_view fallback) {
  std::string_view v = marker;
  if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  if (v.ends_with(';')) v.remove_suffix(1);
  if (v.empty()) return std::string(fallback);
  return std::string(v);
}

std::string BuildServerURL() {
  return readMarker(stored(build::kServerMarker), "zorva-launcher-server=", kFallbackServer);
}

std::string BuildSiteURL() {
  return readMarker(stored(build::kSiteMarker), "zorva-launcher-site=", "");
}

std::string Version() {
  return readMarker(stored(build::kVersionMarker), "zorva-launcher-version=", kFallbackVersion);
}

std::string UserAgent() {
  return "ZorvaRO-Launcher/" + Version() + " (" + std::string(platform::ExecutablePlatform()) + ")";
}

std::string BuildSigningKey() { return build::kSigningKey; }

std::string BuildManifestKeys() { return build::kManifestKeys; }
bool BuildManifestRequiresExpires() { return build::kManifestRequireExpires; }

std::string BuildReport() {
  // Read back from the block that mkpatch reads, so the two can never tell different stories.
  auto info = launcherfile::ParseBuildInfo(stored(build::kBuildInfo));
  if (!info)
    return "this build carries no readable build information: " + info.error().Message() + "\n";
  info->version = Version();
  info->server = BuildServerURL();
  return launcherfile::Report(*info, platform::ExecutablePlatform());
}

}  // namespace app
