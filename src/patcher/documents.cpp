/*
 * Turns the patch server's JSON documents into records and back, and makes the bounded requests
 * that bring them. A fetch passes through up to three stages: fetchDocument collects the body
 * under a time limit and a byte cap, manifestBytes adds the signature step when keys are
 * configured, and a Decode function builds the records within a budget. The FromJSON functions
 * fill a record field by field and return at the first failure, so the order of their reads
 * decides which error is reported. The ToJSON functions build a new tree from a record, under the
 * same keys.
 */
#include "patcher/documents.h"

#include <algorithm>

#include "applier/applier.h"
#include "base/context.h"
#include "base/strings.h"
#include "patcher/docdecode.h"
#include "patcher/download.h"
#include "patcher/internal.h"
#include "patcher/rate.h"
#include "patcher/signedmanifest.h"
#include "patcher/state.h"
#include "base/scope.h"

namespace patcher {

namespace {

using std::chrono::milliseconds;

// These cover a whole request, body included, and apply while Config::DocumentLimit is zero or
// negative.
constexpr milliseconds kManifestLimit{30'000};
constexpr milliseconds kNewsLimit{15'000};
constexpr milliseconds kStatusLimit{10'000};

// The largest documents the launcher reads, far above any real one (a manifest of thousands of
// patches with long bilingual notes stays within a few MiB), and what decoding each may take.
// Together they keep a run within 64 MiB whatever a server sends: the text and the records are
// held at once while decoding, and a run then holds the records up to three times (the
// manifest, the plan the console shows and the plan the run follows).
constexpr size_t kManifestMax = 16u << 20;
// Smaller than the text's cap because it counts what is built, not what is read: a 16 MiB text may
// decode when much of it is spacing or unread keys, while a far shorter one made of tiny records
// may not.
constexpr size_t kManifestBudget = 12u << 20;
constexpr size_t kNewsMax = 4u << 20;
constexpr size_t kNewsBudget = 8u << 20;
constexpr size_t kStatusMax = 1u << 20;
constexpr size_t kStatusBudget = 2u << 20;

// A positive DocumentLimit replaces the limit of all three documents alike: at 200 ms the
// manifest's 30000 ms becomes 200.
milliseconds limitFor(const Config& cfg, milliseconds normal) {
  return cfg.DocumentLimit.count() > 0 ? cfg.DocumentLimit : normal;
}

base::Json strings(const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A name the launcher writes in the client folder; refusal is the message, with the name quoted,
// when the one name rule refuses it.
base::Status getName(const base::Json& j, std::string_view key, std::optional<base::RelPath>& out,
                     std::string_view refusal) {
  // The text is read before the name rule is applied, so a value of the wrong type fails as a type
  // error and not as a refused name.
  std::string text;
  TRY(base::Get(j, key, text));
  // Cleared before the early return, so an empty or missing name never leaves an earlier one in
  // the record.
  out.reset();
  if (text.empty()) return {};
  out = base::RelPath::Parse(text);
  if (out) return {};
  // Where the refusal has a Windows reason, that reason is reported and the caller's wording is
  // not used.
  if (auto why = base::WindowsNameProblem(text); !why.empty())
    return base::Failf("the manifest names the file {}: {}", base::Quote(text), why);
  // The wording arrives at run time, so fmt cannot check it when compiling. It may hold one {} and
  // no more, as a second would find no argument and throw.
  return base::Fail(fmt::format(fmt::runtime(refusal), base::Quote(text)));
}

// getName fills the braces with the quoted name.
constexpr std::string_view kFileRefused =
    "the manifest names the file {}, which would lie outside the client folder";

}  // namespace

std::string NameText(const std::optional<base::RelPath>& name) {
  return name ? name->str() : std::string();
}

namespace detail {

base::Status getGameExe(const base::Json& j, std::optional<base::RelPath>& out) {
  return getName(j, "game_exe", out, "game exe {} is not inside the client folder");
}

}  // namespace detail

// ---- Decoding

base::Status FromJSON(const base::Json& j, Base& out) {
  // On a failure the fields read so far stay set in out, so a caller must drop the record along
  // with the error.
  TRY(getName(j, "file", out.File, kFileRefused));
  TRY(base::Get(j, "sha256", out.SHA256));
  TRY(base::Get(j, "size", out.Size));
  TRY(base::Get(j, "unpacked", out.Unpacked));
  TRY(base::Get(j, "files", out.Files));
  TRY(base::Get(j, "created", out.Created));
  TRY(base::Get(j, "revision", out.Revision));
  TRY(base::Get(j, "through", out.Through));
  return {};
}

base::Status FromJSON(const base::Json& j, Patch& out) {
  TRY(base::Get(j, "id", out.ID));
  TRY(base::Get(j, "name", out.Name));
  TRY(base::Get(j, "notes", out.Notes));
  TRY(base::Get(j, "name_ar", out.NameAr));
  TRY(base::Get(j, "notes_ar", out.NotesAr));
  TRY(getName(j, "file", out.File, kFileRefused));
  TRY(base::Get(j, "sha256", out.SHA256));
  TRY(base::Get(j, "size", out.Size));
  TRY(base::Get(j, "files", out.Files));
  // Read as plain text first, so that a non-text entry fails under the key "deletes" before any
  // name is judged.
  std::vector<std::string> deletes;
  TRY(base::Get(j, "deletes", deletes));
  out.Deletes.clear();
  // An empty entry has no exemption here, unlike an empty "file": it goes to Parse like the rest,
  // and one refused name fails the whole patch.
  for (const std::string& name : deletes) {
    auto rel = base::RelPath::Parse(name);
    if (!rel) return applier::UnsafeName(name);
    out.Deletes.push_back(*std::move(rel));
  }
  TRY(base::Get(j, "created", out.Created));
  return {};
}

base::Status FromJSON(const base::Json& j, Launcher& out) {
  // Kept as the server's text and not passed through getName, because it is a path under the
  // server's base URL and not a name in the client folder.
  TRY(base::Get(j, "file", out.File));
  TRY(base::Get(j, "version", out.Version));
  TRY(base::Get(j, "sha256", out.SHA256));
  TRY(base::Get(j, "size", out.Size));
  return {};
}

base::Status FromJSON(const base::Json& j, Parallel& out) {
  // A missing key leaves the member's default, so {} gives 4 connections, 8 MiB ranges and a 32
  // MiB threshold, and the bounds below pass these unchanged.
  TRY(base::Get(j, "connections", out.Connections));
  TRY(base::Get(j, "range_size", out.RangeSize));
  TRY(base::Get(j, "min_size", out.MinSize));
  // Out of range values are pulled in and not refused: 99 connections become 8, and -2 become 1.
  out.Connections =
      std::clamp(out.Connections, Parallel::kMinConnections, Parallel::kMaxConnections);
  out.RangeSize = std::clamp(out.RangeSize, Parallel::kMinRange, Parallel::kMaxRange);
  // A floor without a ceiling: 1 becomes 1 MiB, while a huge value stands and leaves ranged
  // downloads to files at least that large.
  out.MinSize = std::max(out.MinSize, Parallel::kMinMinSize);
  return {};
}

base::Status FromJSON(const base::Json& j, Manifest& out) {
  // The version is read before the patches, so a manifest with faults in both is refused for its
  // version wherever the keys stand in the text. DecodeManifest promises the same message as this
  // decode, so a new order here has to be matched there.
  TRY(base::Get(j, "version", out.Version));
  TRY(detail::getGameExe(j, out.GameExe));
  // Null or a missing key leaves the optional unset, while {} sets it to a zero record; launcher
  // and parallel follow the same rule.
  TRY(base::Get(j, "base", out.Base));
  TRY(base::Get(j, "patches", out.Patches));
  TRY(base::Get(j, "client_version", out.Client));
  TRY(base::Get(j, "launcher", out.Launcher));
  TRY(base::Get(j, "mirrors", out.Mirrors));
  TRY(base::Get(j, "launchers", out.Launchers));
  TRY(base::Get(j, "expires", out.Expires));
  TRY(base::Get(j, "parallel", out.Parallel));
  return {};
}

base::Status FromJSON(const base::Json& j, News& out) {
  TRY(base::Get(j, "id", out.ID));
  TRY(base::Get(j, "title", out.Title));
  TRY(base::Get(j, "body", out.Body));
  TRY(base::Get(j, "title_ar", out.TitleAr));
  TRY(base::Get(j, "body_ar", out.BodyAr));
  TRY(base::Get(j, "date", out.Date));
  return {};
}

base::Status FromJSON(const base::Json& j, Status& out) {
  TRY(base::Get(j, "online", out.Online));
  TRY(base::Get(j, "state", out.State));
  TRY(base::Get(j, "down", out.Down));
  TRY(base::Get(j, "players", out.Players));
  TRY(base::Get(j, "name", out.Name));
  return {};
}

// ---- Encoding

base::Json ToJSON(const Base& v) {
  base::Json j = base::Json::object();
  // A record without a name is written with "", which getName reads back as no name, so the round
  // trip holds.
  j["file"] = NameText(v.File);
  j["sha256"] = v.SHA256;
  j["size"] = v.Size;
  j["unpacked"] = v.Unpacked;
  j["files"] = v.Files;
  j["created"] = base::TimeJSON(v.Created);
  // Zero is left out and decodes to zero again.
  base::PutOmitEmpty(j, "revision", int64_t{v.Revision});
  base::PutOmitEmpty(j, "through", int64_t{v.Through});
  return j;
}

// One writer for both kinds of object: the page sees the keys in this order.
template <class J>
J patchJSON(const Patch& v) {
  // With ordered_json the order of these assignments is the order of the output, so moving a line
  // changes what the page is sent. base::Json sorts its keys, and the order makes no difference
  // there.
  J j = J::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["notes"] = v.Notes;
  base::PutOmitEmpty(j, "name_ar", v.NameAr);
  base::PutOmitEmpty(j, "notes_ar", v.NotesAr);
  j["file"] = NameText(v.File);
  j["sha256"] = v.SHA256;
  j["size"] = v.Size;
  j["files"] = v.Files;
  J deletes = J::array();
  for (const auto& d : v.Deletes) deletes.push_back(d.str());
  j["deletes"] = std::move(deletes);
  j["created"] = J(base::TimeJSON(v.Created));
  return j;
}

base::Json ToJSON(const Patch& v) { return patchJSON<base::Json>(v); }
nlohmann::ordered_json ToOrderedJSON(const Patch& v) {
  return patchJSON<nlohmann::ordered_json>(v);
}

base::Json ToJSON(const Launcher& v) {
  base::Json j = base::Json::object();
  j["file"] = v.File;
  j["version"] = v.Version;
  j["sha256"] = v.SHA256;
  j["size"] = v.Size;
  return j;
}

base::Json ToJSON(const Parallel& v) {
  base::Json j = base::Json::object();
  j["connections"] = v.Connections;
  j["range_size"] = v.RangeSize;
  j["min_size"] = v.MinSize;
  return j;
}

base::Json ToJSON(const Manifest& v) {
  base::Json j = base::Json::object();
  j["version"] = v.Version;
  j["game_exe"] = NameText(v.GameExe);
  if (v.Base) j["base"] = ToJSON(*v.Base);
  // Written even when empty, as [], and in the stored order.
  base::Json patches = base::Json::array();
  for (const auto& p : v.Patches) patches.push_back(ToJSON(p));
  j["patches"] = std::move(patches);
  base::PutOmitEmpty(j, "client_version", v.Client);
  if (v.Launcher) j["launcher"] = ToJSON(*v.Launcher);
  if (!v.Mirrors.empty()) j["mirrors"] = strings(v.Mirrors);
  if (!v.Launchers.empty()) {
    base::Json builds = base::Json::object();
    for (const auto& [platform, l] : v.Launchers) builds[platform] = ToJSON(l);
    j["launchers"] = std::move(builds);
  }
  // A zero time means no expiry, so the key is dropped; written out, it would be a date long past.
  if (!v.Expires.IsZero()) j["expires"] = base::TimeJSON(v.Expires);
  // These are the numbers after clamping: a manifest that asked for 99 connections is written back
  // with 8.
  if (v.Parallel) j["parallel"] = ToJSON(*v.Parallel);
  return j;
}

base::Json ToJSON(const News& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["body"] = v.Body;
  base::PutOmitEmpty(j, "title_ar", v.TitleAr);
  base::PutOmitEmpty(j, "body_ar", v.BodyAr);
  j["date"] = base::TimeJSON(v.Date);
  return j;
}

base::Json ToJSON(const std::vector<News>& v) {
  // Starting from an array makes an empty list [] and not null.
  base::Json a = base::Json::array();
  for (const auto& n : v) a.push_back(ToJSON(n));
  return a;
}

base::Json ToJSON(const Status& v) {
  base::Json j = base::Json::object();
  j["online"] = v.Online;
  base::PutOmitEmpty(j, "state", v.State);
  if (!v.Down.empty()) j["down"] = strings(v.Down);
  j["players"] = v.Players;
  j["name"] = v.Name;
  return j;
}

// ---- Requests

namespace detail {

// A limit of zero sets no time limit and a maxBytes of zero no size cap, independently of each
// other. On failure the bytes read so far are dropped.
base::Result<std::string> fetchDocument(const Client& c, const base::Context& ctx,
                                        const std::string& path, std::chrono::milliseconds limit,
                                        size_t maxBytes) {
  const Config& cfg = c.Config();
  base::Context parent = ctx;
  // Does nothing, so that the release below can call it whether or not a limit was set.
  base::CancelFunc cancelLimit = [] {};
  if (limit.count() > 0) std::tie(parent, cancelLimit) = base::WithTimeout(ctx, limit);
  // A scope of the request's own: cancelling it on the way out leaves the caller's context alone.
  auto [reqCtx, cancel] = base::WithCancel(parent);
  // Runs on every return. It is declared before the stall timer, so the timer is destroyed first,
  // ahead of these cancels.
  base::ScopeExit release{[&] {
    cancel();
    cancelLimit();
  }};
  const http::StallTimer stall(reqCtx, cfg.Stall);

  http::Request req;
  req.url = detail::requestURL(cfg.Server, path);
  req.ctx = reqCtx;
  auto resp = TRY(c.PatchHTTP().Do(std::move(req)));
  // Other success codes are refused too, as a 204 has no body and a 206 may hold just a part of
  // the document.
  if (resp->status != 200) {
    resp->Close();
    return base::Fail(detail::statusError(path, *resp));
  }
  auto tooLarge = [&] {
    return base::Fail(base::Error(fmt::format("{} is larger than {}, more than the launcher reads",
                                              path, human(static_cast<int64_t>(maxBytes))),
                                  ErrDocumentTooLarge));
  };
  // Refuses before any of the body is read. A body without an announced length is caught by the
  // count in the loop below.
  if (maxBytes > 0 && resp->contentLength > static_cast<int64_t>(maxBytes)) return tooLarge();
  std::string out;
  // The announced length is known to be within the cap here.
  if (resp->contentLength > 0) out.reserve(static_cast<size_t>(resp->contentLength));
  TRY(http::ReadBody(
      *resp, 65536,
      [&](std::string_view piece) -> base::Result<http::Next> {
        // Counted before the append, so out never passes the cap; a body of exactly maxBytes is
        // accepted.
        if (maxBytes > 0 && out.size() + piece.size() > maxBytes) return tooLarge();
        out.append(piece);
        return http::Next::kMore;
      },
      &stall));
  return out;
}

}  // namespace detail

namespace {

// The manifest's bytes, checked against the owner's signature when the build carries keys.
base::Result<std::string> manifestBytes(const Client& c, const base::Context& ctx) {
  const Config& cfg = c.Config();
  const milliseconds limit = limitFor(cfg, kManifestLimit);
  if (cfg.ManifestKeys.empty())
    return detail::fetchDocument(c, ctx, "manifest.json", limit, kManifestMax);
  // FetchSignedManifest picks the paths and their caps and calls back for the bytes, so the limit
  // starts afresh with each request it makes.
  return FetchSignedManifest(
      ctx,
      [&](const std::string& path, size_t maxBytes) {
        return detail::fetchDocument(c, ctx, path, limit, maxBytes);
      },
      cfg.ManifestKeys, kManifestMax, cfg.SignatureRecheck);
}

}  // namespace

base::Result<Manifest> FetchManifest(const Client& c, const base::Context& ctx) {
  auto body = manifestBytes(c, ctx);
  if (!body) {
    // The signature's refusal names the manifest itself.
    if (base::Is(body.error(), ErrManifestNotSigned)) return base::Fail(std::move(body).error());
    // Too large is the server's manifest at fault, not the way to it; a refusal or a server
    // error shows the server was reached, and the owner's fix differs from a network's.
    const char* what = base::Is(body.error(), ErrDocumentTooLarge) ? "bad manifest"
                       : base::Is(body.error(), detail::ErrServerRefused)
                           ? "the patch server refused this launcher"
                       : base::Is(body.error(), detail::ErrServerFailed)
                           ? "the patch server failed"
                           : "cannot reach the patch server";
    // The prefix is added around the error and its identity stays, so a caller can still test for
    // ErrCanceled or ErrDeadline.
    return base::Fail(base::Wrap(std::move(body).error(), what));
  }
  auto m = DecodeManifest(*body, kManifestBudget);
  if (!m) return base::Fail(base::Wrap(std::move(m).error(), "bad manifest"));
  // Comes last because the version and expiry it judges are known only after decoding; a failure
  // here discards a manifest that decoded well.
  if (!c.Config().ManifestKeys.empty()) TRY(AcceptSignedManifest(c, m->Version, m->Expires));
  return m;
}

base::Result<std::vector<News>> FetchNews(const Client& c, const base::Context& ctx) {
  // Errors go to the caller without a prefix, whether from the request or the decoding, unlike the
  // manifest's.
  std::string body =
      TRY(detail::fetchDocument(c, ctx, "news.json", limitFor(c.Config(), kNewsLimit), kNewsMax));
  return DecodeNews(body, kNewsBudget);
}

base::Result<Status> FetchStatus(const Client& c, const base::Context& ctx) {
  std::string body = TRY(
      detail::fetchDocument(c, ctx, "status.json", limitFor(c.Config(), kStatusLimit), kStatusMax));
  return DecodeStatus(body, kStatusBudget);
}

}  // namespace patcher
