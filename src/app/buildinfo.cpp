#include "app/buildinfo.h"

#include "build_settings.h"

namespace app {

std::string readMarker(std::string_view marker, std::string_view prefix,
                       std::string_view fallback) {
  std::string_view v = marker;
  if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  if (v.ends_with(';')) v.remove_suffix(1);
  if (v.empty()) return std::string(fallback);
  return std::string(v);
}

std::string BuildServerURL() {
  return readMarker(build::kServerMarker, "zorva-launcher-server=", kFallbackServer);
}

std::string BuildVersion() {
  return readMarker(build::kVersionMarker, "zorva-launcher-version=", kFallbackVersion);
}

std::string BuildSigningKey() { return build::kSigningKey; }

}  // namespace app
