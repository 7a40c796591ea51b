/*
 * Prepares an update manifest for publishing, signs it and checks that a mirror serves what it
 * names. StampManifest and SetExpiry edit the JSON in place, so both must run before the document
 * is turned into the text that PlaceManifest signs and writes. LoadSigningKey supplies the key for
 * that step, while ParseMirrors and ParseLifetime turn option strings into the values the two
 * editing steps take. CheckMirror works afterwards from the manifest.json already in the folder,
 * downloading the files it names and comparing size and SHA-256. Key lookups in the manifest go
 * through keyOf, so a document keeps its own spelling of a key.
 */
#include "sign.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/context.h"
#include "http/http.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Both temporaries are created in the published folder itself, so moving them into place stays
// within one directory.
constexpr char kSignatureTemp[] = ".manifest.json.minisig.publish";
constexpr char kManifestTemp[] = ".manifest.json.publish";

// The key as the document spells it, or key itself when absent (documents are read without
// regard to case).
std::string keyOf(const OJson& obj, const std::string& key) {
  // An exact spelling wins over one that differs only in case.
  if (obj.contains(key)) return key;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualsIgnoreCase(k, key)) return k;
  }
  // Returning the asked-for key lets callers use the result directly: find gives end, erase does
  // nothing, and assignment creates the member.
  return key;
}

// Syncs before closing, so the data is on its way to disk before PlaceManifest renames the file
// over a live one. The result of Close is passed on because a write error may surface only there.
base::Status writeSynced(const std::string& path, std::string_view text) {
  platform::File out = TRY(platform::Open(path, platform::Mode::kCreate));
  TRY(out.Write(text));
  TRY(out.Sync());
  return out.Close();
}

// Built afresh on each call, so a signature remade during a rollback carries the time of the
// rollback.
std::string trustedComment() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return fmt::format("timestamp:{}\tfile:manifest.json\thashed", now);
}

// Every file the manifest names, relative to the published folder: what a mirror must hold.
std::vector<std::string> namedFiles(const OJson& m) {
  std::vector<std::string> out;
  // An entry that is not an object, or has no string file name, gives an empty string, which the
  // code below skips instead of failing.
  auto fileOf = [](const OJson& e) -> std::string {
    if (!e.is_object()) return "";
    auto it = e.find(keyOf(e, "file"));
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (auto b = m.find(keyOf(m, "base")); b != m.end()) {
    if (auto f = fileOf(*b); !f.empty()) out.push_back("files/" + f);
  }
  if (auto ps = m.find(keyOf(m, "patches")); ps != m.end() && ps->is_array()) {
    for (const auto& p : *ps) {
      if (auto f = fileOf(p); !f.empty()) out.push_back("files/" + f);
    }
  }
  // A launcher record names its file from the folder's top ("files/ZorvaRO-Launcher-1.0.1.exe").
  if (auto l = m.find(keyOf(m, "launcher")); l != m.end()) {
    if (auto f = fileOf(*l); !f.empty()) out.push_back(f);
  }
  return out;
}

// What the manifest says of one file. A size of -1 or an empty sha256 means the manifest gives no
// usable value, and CheckMirror then leaves out that comparison.
struct Expected {
  int64_t size = -1;
  std::string sha256;
};

// Finds the entry behind a path that namedFiles produced, searching in the same order: base,
// patches, launcher. The first match wins, and no match gives the defaults.
Expected expectedOf(const OJson& m, const std::string& rel) {
  auto match = [&](const OJson& e, const std::string& name) -> std::optional<Expected> {
    if (!e.is_object()) return std::nullopt;
    auto f = e.find(keyOf(e, "file"));
    if (f == e.end() || !f->is_string() || f->get<std::string>() != name) return std::nullopt;
    Expected x;
    if (auto s = e.find(keyOf(e, "size")); s != e.end() && s->is_number_integer())
      x.size = s->get<int64_t>();
    // Lowercased because CheckMirror compares digests as plain strings.
    if (auto h = e.find(keyOf(e, "sha256")); h != e.end() && h->is_string())
      x.sha256 = base::ToLower(h->get<std::string>());
    return x;
  };
  // Undoes the prefix namedFiles added: base and patch entries hold a bare name, so "files/a.bin"
  // is looked up as "a.bin". The launcher entry holds its full path and is matched against rel
  // unchanged.
  std::string plain = base::HasPrefix(rel, "files/") ? rel.substr(6) : rel;
  if (auto b = m.find(keyOf(m, "base")); b != m.end()) {
    if (auto x = match(*b, plain)) return *x;
  }
  if (auto ps = m.find(keyOf(m, "patches")); ps != m.end() && ps->is_array()) {
    for (const auto& p : *ps) {
      if (auto x = match(p, plain)) return *x;
    }
  }
  if (auto l = m.find(keyOf(m, "launcher")); l != m.end()) {
    if (auto x = match(*l, rel)) return *x;
  }
  return {};
}

}  // namespace

// The password file takes precedence over the environment variable; with neither, the key is
// parsed with an empty password. A parse failure is reported with the key file's path.
base::Result<minisig::SecretKey> LoadSigningKey(const std::string& keyFile,
                                                const std::string& passwordFile) {
  std::string text = TRY_WRAP(platform::ReadFile(keyFile), "-sign");
  std::string password;
  if (!passwordFile.empty()) {
    std::string p = TRY_WRAP(platform::ReadFile(passwordFile), "-sign-password-file");
    // Takes the first line only, so the newline an editor adds does not become part of the
    // password. Without a line break, find_first_of gives npos and the whole text is used.
    password = p.substr(0, p.find_first_of("\r\n"));
  } else if (const char* env = std::getenv(kPasswordEnv)) {
    password = env;
  }
  auto key = minisig::ParseSecretKey(text, password);
  if (!key) return base::Fail(base::Wrap(key.error(), keyFile));
  return key;
}

// Splits on commas and white space, keeps the order of first appearance and fails on the first bad
// entry. An empty list is valid and gives an empty vector, which StampManifest takes as a request
// to remove the mirrors.
base::Result<std::vector<std::string>> ParseMirrors(const std::string& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t\r\n", i);
    if (end == std::string::npos) end = list.size();
    std::string url = list.substr(i, end - i);
    i = end + 1;
    // Two separators in a row, as in a comma followed by a space, leave an empty piece between
    // them.
    if (url.empty()) continue;
    auto parts = http::ParseURL(url);
    // A query is refused because file paths are appended to the end of the base URL.
    if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->host.empty() ||
        !parts->query.empty()) {
      return base::Failf("-mirrors: {} is not an http(s) base URL", base::Quote(url));
    }
    // The slash is added before the duplicate check, so two spellings that differ only in the
    // final slash count as one mirror. CheckMirror relies on it when it joins base and path.
    if (!base::HasSuffix(url, "/")) url += "/";
    if (seen.insert(url).second) out.push_back(url);
  }
  return out;
}

// Sets the mirrors and the version. No value for mirrors leaves the member as it is, an empty list
// removes it, and a filled list replaces it. Mirrors are set first so that a change in them counts
// as a change of content.
void StampManifest(OJson& m, const std::string& root,
                   const std::optional<std::vector<std::string>>& mirrors) {
  if (mirrors) {
    std::string mk = keyOf(m, "mirrors");
    if (mirrors->empty()) {
      m.erase(mk);
    } else {
      m[mk] = *mirrors;
    }
  }
  // Stays null when the published manifest is absent, unreadable or not valid JSON, which the
  // comparison below treats as changed content.
  OJson published;
  if (auto text = platform::ReadFile((fs::path(root) / "manifest.json").string())) {
    try {
      published = OJson::parse(*text);
    } catch (const std::exception&) {
      published = OJson();
    }
  }
  auto versionOf = [](const OJson& j) -> int64_t {
    if (!j.is_object()) return 0;
    auto it = j.find(keyOf(j, "version"));
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  // Works on a copy, so neither document loses its members. Expiry is left out along with version,
  // so extending the lifetime alone does not raise the version.
  auto withoutVersion = [](OJson j) {
    if (j.is_object()) {
      j.erase(keyOf(j, "version"));
      j.erase(keyOf(j, "expires"));
    }
    return j;
  };
  // Starting from the larger version keeps the number from falling below the published one. With 7
  // published and 5 in m, equal content gives 7 and changed content gives 8; with nothing
  // published and no version in m, the result is 1.
  const int64_t was = std::max(versionOf(published), versionOf(m));
  const bool same = published.is_object() && withoutVersion(published) == withoutVersion(m);
  m[keyOf(m, "version")] = same ? was : was + 1;
}

// "none" succeeds with an empty optional, which makes SetExpiry remove the expiry; malformed text
// is an error. "14d" parses as 14 and the suffix d, giving 1209600 seconds.
base::Result<std::optional<std::chrono::seconds>> ParseLifetime(const std::string& text) {
  using R = std::optional<std::chrono::seconds>;
  if (text == "none") return R();
  auto bad = [&] {
    return base::Failf(
        "-expires: want a whole number of days, hours or minutes (14d, 36h, 90m) or none, not {}",
        base::Quote(text));
  };
  if (text.size() < 2) return bad();
  long long n = 0;
  // The limit applies to the bare number before its unit is known, and keeps the conversion to
  // seconds within 64 bits even for days.
  if (!base::ParseInt64(std::string_view(text).substr(0, text.size() - 1), n) || n <= 0 ||
      n > 100LL * 366 * 24 * 60)
    return bad();
  switch (text.back()) {
    case 'd':
      return R(std::chrono::days(n));
    case 'h':
      return R(std::chrono::hours(n));
    case 'm':
      return R(std::chrono::minutes(n));
    default:
      return bad();
  }
}

void SetExpiry(OJson& m, std::optional<std::chrono::seconds> lifetime) {
  const std::string key = keyOf(m, "expires");
  if (!lifetime) {
    m.erase(key);
    return;
  }
  // The lifetime counts from this call, not from the time the manifest was built.
  const int64_t at = base::UnixNow() + lifetime->count();
  m[key] = base::FormatRFC3339(base::Time{at, 0, 0, true});
}

// Writes the text, and with a key its signature, to temporaries first and then moves them into
// place, so a failure while writing or signing leaves the published files untouched. The signature
// covers exactly the bytes of text, so nothing may reformat them in between.
base::Status PlaceManifest(const std::string& root, const std::string& text,
                           const minisig::SecretKey* key) {
  const std::string manifest = (fs::path(root) / "manifest.json").string();
  const std::string signature = (fs::path(root) / kSignatureName).string();
  // Replacing only the manifest would leave the old signature beside text it does not match, so
  // this stops before anything is written.
  if (!key && platform::Exists(signature)) {
    return base::Failf(
        "{} is signed ({} is there): publish with -sign SECRET_KEY_FILE, or with -sign-later "
        "and then sign manifest.json with the minisign tool (minisign -S -m manifest.json) before "
        "it goes to the server",
        manifest, kSignatureName);
  }
  const std::string manifestTemp = (fs::path(root) / kManifestTemp).string();
  const std::string signatureTemp = (fs::path(root) / kSignatureTemp).string();
  // Declared before the first write so that every early return below removes the temporaries.
  // After a successful move the names are already gone.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      (void)platform::RemoveIfExists(a);
      (void)platform::RemoveIfExists(b);
    }
  } cleanup{manifestTemp, signatureTemp};

  TRY(writeSynced(manifestTemp, text));
  if (key) {
    std::string sig =
        TRY_WRAP(minisig::Sign(text, *key, {.trusted_comment = trustedComment()}), "sign");
    // Checked before it goes out: a signature that the launcher would refuse stops every player.
    std::vector<minisig::PublicKey> pub = {key->Public()};
    TRY_WRAP(minisig::Verify(text, sig, pub), "sign: the new signature does not verify");
    TRY(writeSynced(signatureTemp, sig));
    // The old manifest stays readable with its signature until this rename; a launcher that
    // reads in between sees a pair that does not match and reads both again.
    std::string previous;
    // Read before the signature is replaced. If there is no readable old manifest, previous stays
    // empty and the restore below is skipped.
    if (auto old = platform::ReadFile(manifest)) previous = *old;
    TRY(platform::Replace(signatureTemp, signature));
    if (auto st = platform::Replace(manifestTemp, manifest); !st) {
      // Put back a signature of the manifest that stayed, so the folder keeps a matching pair.
      if (!previous.empty()) {
        if (auto back = minisig::Sign(previous, *key, {.trusted_comment = trustedComment()})) {
          (void)platform::WriteFileAtomic(signature, *back);
        }
      }
      // Reports the failed move itself, whether or not the old signature could be restored.
      return st;
    }
  } else {
    TRY(platform::Replace(manifestTemp, manifest));
  }
  (void)platform::SyncDir(root);
  return {};
}

// Returns the number of files checked. A failed download or a mismatch is written to out and
// counted, and the loop goes on, so one run lists the problems of the whole mirror; the call then
// fails with the total.
base::Result<int> CheckMirror(const std::string& root, const std::string& mirror,
                              std::ostream& out) {
  std::vector<std::string> urls = TRY(ParseMirrors(mirror));
  if (urls.size() != 1) return base::Fail("-mirror: want one base URL");
  const std::string& base = urls[0];
  std::string text = TRY(platform::ReadFile((fs::path(root) / "manifest.json").string()));
  OJson m;
  try {
    m = OJson::parse(text);
  } catch (const std::exception& e) {
    return base::Failf("manifest.json: {}", e.what());
  }
  http::Client client(
      http::NewCurlTransport({.responseHeaderTimeout = std::chrono::seconds(60)}));
  int bad = 0;
  std::vector<std::string> files = namedFiles(m);
  for (const std::string& rel : files) {
    Expected want = expectedOf(m, rel);
    const std::string url = base + rel;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Each file has its own context, cancelled however the iteration ends, including through
    // continue.
    base::ScopeExit release{[&] { cancel(); }};
    http::StallTimer stall(ctx, std::chrono::seconds(90));
    auto resp = client.Get(ctx, url);
    if (!resp) {
      out << rel << ": " << resp.error().Message() << "\n";
      bad++;
      continue;
    }
    if ((*resp)->status != 200) {
      out << rel << ": HTTP " << (*resp)->statusText << "\n";
      bad++;
      continue;
    }
    platform::Sha256 hash;
    int64_t size = 0;
    // The body is hashed and counted piece by piece, so a large file need not be held in memory.
    // The stall timer is handed along to the read.
    auto st = http::ReadBody(
        **resp, 256 << 10,
        [&](std::string_view piece) -> base::Result<http::Next> {
          hash.Update(piece);
          size += static_cast<int64_t>(piece.size());
          return http::Next::kMore;
        },
        &stall);
    if (!st) {
      out << rel << ": " << st.error().Message() << "\n";
      bad++;
      continue;
    }
    // A failure to finish the hash is a local error, so it ends the whole check instead of
    // counting against the mirror.
    std::string digest = base::Hex(TRY(hash.Final()));
    // The size is compared first and the digest only if the size passes, so a file wrong in both
    // is counted once.
    if (want.size >= 0 && size != want.size) {
      out << rel << ": " << size << " bytes, the manifest says " << want.size << "\n";
      bad++;
    } else if (!want.sha256.empty() && digest != want.sha256) {
      out << rel << ": SHA-256 " << digest << ", the manifest says " << want.sha256 << "\n";
      bad++;
    }
  }
  if (bad > 0) return base::Failf("{}: {} of {} file(s) missing or wrong", base, bad, files.size());
  return static_cast<int>(files.size());
}

}  // namespace mkpatch
