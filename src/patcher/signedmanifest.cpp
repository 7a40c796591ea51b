#include "patcher/signedmanifest.h"

#include <fmt/format.h>

namespace patcher {

base::Result<std::string> FetchSignedManifest(const base::Context& ctx, const FetchDocument& fetch,
                                              std::span<const minisig::PublicKey> keys,
                                              size_t manifestMax, std::chrono::milliseconds pause) {
  base::Error why;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0 && ctx.WaitFor(pause)) return base::Fail(*ctx.Err());
    std::string manifest = TRY(fetch("manifest.json", manifestMax));
    auto sig = fetch(kSignatureDocument, minisig::kMaxSignatureSize);
    if (!sig) {
      // Our own scope ending is not the signature's fault.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      why = sig.error();
      continue;
    }
    auto ok = minisig::Verify(manifest, *sig, keys);
    if (ok) return manifest;
    why = ok.error();
  }
  return base::Fail(base::WrapAs(why, ErrManifestNotSigned.text, ErrManifestNotSigned));
}

base::Status CheckManifestVersion(int64_t version, int64_t seen) {
  if (version >= seen) return {};
  return base::Failf(
      "manifest.json is version {}, older than version {} that this folder already has; the "
      "patch server is serving an old release",
      version, seen);
}

}  // namespace patcher
