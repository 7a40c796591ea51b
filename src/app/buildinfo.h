// The build-time settings of this executable, read once at start.
#pragma once

#include <string>
#include <string_view>

namespace app {

inline constexpr char kDisplayName[] = "Zorva RO";
inline constexpr char kDefaultExe[] = "ragnarok.exe";
inline constexpr char kFallbackServer[] = "http://127.0.0.1:8080/patch/";
inline constexpr char kFallbackVersion[] = "0.0.0";

// A marker text reads as: the prefix removed when present, then one trailing ";" removed.
// An empty result selects the fallback.
std::string readMarker(std::string_view marker, std::string_view prefix, std::string_view fallback);

std::string BuildServerURL();
// The launcher's version.
std::string Version();
// The User-Agent of every request, so that server owners see which builds their players run:
// "ZorvaRO-Launcher/1.0.0 (windows-x64)".
std::string UserAgent();
// The web site's URL when the build names one; empty: the patch server's URL less "patch/".
std::string BuildSiteURL();
// The request-signing key's bytes (the 64 characters themselves), empty for unsigned builds.
// Never print or log it.
std::string BuildSigningKey();
// The owner's minisign public keys that a manifest must be signed with, as the build setting
// lists them (checked when the build is configured); empty: manifests are not signed.
std::string BuildManifestKeys();
// Whether a signed manifest without "expires" is refused (ZORVA_MANIFEST_REQUIRE_EXPIRES).
bool BuildManifestRequiresExpires();
// What -build-info prints: version, platform, servers, whether requests are signed and which
// manifest keys (by key ID) a manifest must be signed with. Never a key.
std::string BuildReport();

}  // namespace app
