/*
 * Decides whether a signed manifest may be used. FetchSignedManifest reads the bytes with their
 * signature and hands them on once they verify; after they have been decoded, AcceptSignedManifest
 * judges the expiry and compares the version with the one kept in the folder and the one kept for
 * the user. Both records are written only after every check has passed, so a refused manifest
 * changes neither.
 */
#include "patcher/signedmanifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "patcher/floor.h"
#include "patcher/state.h"

namespace patcher {

namespace {

// The file a trusted comment names: the minisign tool writes "timestamp:<t>\tfile:<name>"
// (and "\thashed"), mkpatch the same. None when it names no file.
std::optional<std::string> signedFileName(std::string_view trusted) {
  for (const std::string& field : base::Split(trusted, '\t')) {
    // The first such field wins. "file:" with nothing after it gives an empty name, not none, so
    // it is refused as another file's signature.
    if (base::HasPrefix(field, "file:")) return field.substr(5);
  }
  return std::nullopt;
}

// A date a player can compare with the clock on the wall: "2026-12-18 10:00 UTC".
std::string dateText(int64_t seconds) {
  std::string t = base::FormatRFC3339(base::Time{seconds, 0, 0, true});  // "2026-12-18T10:00:00Z"
  size_t tee = t.find('T');
  // The cut needs the T and five characters after it; any other text is returned whole.
  if (tee == std::string::npos || t.size() < tee + 6) return t;
  return t.substr(0, tee) + " " + t.substr(tee + 1, 5) + " UTC";
}

}  // namespace

base::Result<std::string> FetchSignedManifest(const base::Context& ctx, const FetchDocument& fetch,
                                              std::span<const minisig::PublicKey> keys,
                                              size_t manifestMax, std::chrono::milliseconds pause) {
  base::Error why;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0 && ctx.WaitFor(pause)) return base::Fail(*ctx.Err());
    // Both documents are read afresh on the second attempt, since either may have been the stale
    // one.
    std::string manifest = TRY(fetch("manifest.json", manifestMax));
    auto sig = fetch(kSignatureDocument, minisig::kMaxSignatureSize);
    if (!sig) {
      // Our own scope ending is not the signature's fault.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      why = sig.error();
      continue;
    }
    auto ok = minisig::Verify(manifest, *sig, keys);
    if (!ok) {
      why = ok.error();
      continue;
    }
    // A file the owner signed for another purpose is not a manifest, however it parses.
    if (auto file = signedFileName(*ok); file && *file != "manifest.json") {
      why = base::Error(
          fmt::format("the signature is for {}, not manifest.json", base::Quote(*file)));
      // The signature did verify, so the pair matches and reading it again would not help.
      break;
    }
    return manifest;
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

base::Status CheckFreshness(const base::Time& expires, bool required, const Clocks& now) {
  auto refuse = [](std::string text) {
    return base::Fail(base::Error(std::move(text), ErrManifestExpired));
  };
  if (expires.IsZero()) {
    if (!required) return {};
    return refuse(
        "manifest.json carries no expiry date (\"expires\"), which this launcher requires of a "
        "signed manifest; the server's owner must publish again");
  }
  // An unknown server clock counts as the player's. At t equal to expires the manifest is already
  // refused.
  const int64_t t = std::max(now.player, now.server.value_or(now.player));
  if (t < expires.sec) return {};
  // The two clocks disagree about it: either this computer's runs ahead, or the host's lies.
  if (now.server && *now.server < expires.sec) {
    return refuse(fmt::format(
        "manifest.json is valid until {}, but this computer's clock says {} and the patch "
        "server's says {}: if this computer's date and time are wrong, set them right and start "
        "the launcher again; if they are right, the patch server is serving an old release and "
        "the server's owner must publish again",
        dateText(expires.sec), dateText(now.player), dateText(*now.server)));
  }
  // With equal clocks, or no server's, the message names this computer's.
  const bool byServer = now.server && *now.server > now.player;
  return refuse(fmt::format(
      "manifest.json expired on {} and it is now {} by {} clock: the patch server is still "
      "serving an old release, which the launcher no longer trusts; the server's owner must "
      "publish again",
      dateText(expires.sec), dateText(t), byServer ? "the patch server's" : "this computer's"));
}

base::Status AcceptSignedManifest(const Client& c, int64_t version, const base::Time& expires) {
  const Config& cfg = c.Config();
  TRY(CheckFreshness(expires, cfg.RequireExpires, {cfg.Now(), c.ServerClock()}));
  // A folder with no recorded version takes INT64_MIN, below which no version can lie.
  TRY(CheckManifestVersion(version, LoadState(c).ManifestVersion.value_or(INT64_MIN)));
  if (!cfg.ManifestFloorFile.empty()) {
    // No readable floor means nothing to compare with, and the check is skipped.
    if (auto floor = ReadFloor(cfg.ManifestFloorFile); floor && version < *floor) {
      return base::Failf(
          "manifest.json is version {}, older than version {} that this computer's launcher "
          "already accepted from this patch server; the patch server is serving an old release",
          version, *floor);
    }
  }
  // A check run ends here, having been held to the same rules.
  if (!cfg.RecordManifestVersion) return {};
  // The folder comes first. If raising the floor then fails, the next run can still accept this
  // version, since an equal one passes.
  TRY_WRAP(RecordManifestVersion(cfg.Dir, version),
           "keep the manifest's version in " + std::string(kStateFile));
  if (!cfg.ManifestFloorFile.empty()) {
    TRY_WRAP(RaiseFloor(cfg.ManifestFloorFile, version),
             "keep the manifest's version in " + cfg.ManifestFloorFile);
  }
  return {};
}

}  // namespace patcher
