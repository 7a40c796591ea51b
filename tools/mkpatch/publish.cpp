#include "publish.h"

#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "grf/grf.h"
#include "platform/file.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Where a publish builds or copies its file before it is complete. The leading dot keeps it out
// of what the nginx configuration serves; one fixed name, since the folder lock allows one
// publish at a time and a killed one's leftover is simply overwritten.
constexpr char kStaging[] = ".publish-staging";
// Held for the whole publish; dot-named like the rest, so it is never served either.
constexpr char kLock[] = ".publish-lock";

struct Facts {
  int64_t size = 0;
  std::string sha256;
};

// A name under files/ that needs no escaping in a URL, so the path the launcher signs is the
// path it sends, and that no other tool mistakes for an option or a hidden file.
base::Status plainName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 200 && name[0] != '.' && name[0] != '-';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) {
    return base::Failf("-file {}: want a plain file name of letters, digits, '.', '_' and '-'",
                       base::Quote(name));
  }
  return {};
}

// A path from the manifest, relative to the folder, that stays inside it.
bool insideFolder(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos ||
      rel.find('\0') != std::string::npos) {
    return false;
  }
  for (const auto& part : base::Split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string keyIn(const OJson& obj, const std::string& key) {
  if (obj.contains(key)) return key;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualsIgnoreCase(k, key)) return k;
  }
  return key;
}

const OJson* field(const OJson& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto k = keyIn(obj, key);
  auto it = obj.find(k);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string textField(const OJson& obj, const std::string& key) {
  const OJson* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

base::Result<Facts> factsOf(const std::string& path) {
  Facts f;
  std::error_code ec;
  f.size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) return base::Fail(platform::FsError("stat", path, ec));
  f.sha256 = TRY(HashFile(path));
  return f;
}

base::Status syncFile(const std::string& path) {
  platform::File f = TRY(platform::Open(path, platform::Mode::kRead));
  TRY(f.Sync());
  return f.Close();
}

// Makes a rename durable. Best effort: once the rename is done there is nothing to undo.
void syncFolder(const std::string& dir) { (void)platform::SyncDir(dir); }

base::Status copyFile(const std::string& from, const std::string& to) {
  platform::File in = TRY(platform::Open(from, platform::Mode::kRead));
  platform::File out = TRY(platform::Open(to, platform::Mode::kCreate));
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = TRY(in.Read(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(out.Write(std::string_view(buf.data(), n)));
  }
  TRY(out.Sync());
  return out.Close();
}

struct ZipCounts {
  int64_t files = 0, unpacked = 0;
};

base::Result<ZipCounts> zipCounts(const std::string& path, const std::string& shown) {
  int zerr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(path.c_str(), ZIP_RDONLY, &zerr),
                                                   zip_discard);
  if (!z) return base::Failf("{}: not a ZIP archive (libzip error {})", shown, zerr);
  ZipCounts c;
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0)
      return base::Failf("{}: {}", shown, zip_strerror(z.get()));
    std::string name = st.name ? st.name : "";
    if (name.empty() || name.back() == '/') continue;
    c.files++;
    c.unpacked += int64_t(st.size);
  }
  if (c.files == 0) return base::Failf("{}: the full client holds no files", shown);
  return c;
}

// Every file the manifest names, relative to the folder, with what the manifest says of it.
struct Named {
  std::string rel;
  const OJson* entry;
};

base::Result<std::vector<Named>> namedFiles(const OJson& m) {
  std::vector<Named> out;
  auto add = [&](const OJson& e, const std::string& prefix,
                 const std::string& what) -> base::Status {
    std::string file = textField(e, "file");
    if (file.empty()) return {};
    if (!insideFolder(prefix + file)) {
      return base::Failf("manifest.json: {} names {}, which is not a file inside the folder", what,
                         base::Quote(file));
    }
    out.push_back({prefix + file, &e});
    return {};
  };
  if (const OJson* b = field(m, "base"); b && b->is_object()) TRY(add(*b, "files/", "the base"));
  if (const OJson* ps = field(m, "patches"); ps && ps->is_array()) {
    for (const auto& p : *ps) {
      if (p.is_object()) TRY(add(p, "files/", "a patch"));
    }
  }
  if (const OJson* l = field(m, "launcher"); l && l->is_object()) {
    TRY(add(*l, "", "the launcher"));
  }
  return out;
}

// Compares the manifest with the files; `known` holds facts already computed (the staged file
// under the name it is about to get). Every mismatch is listed, not only the first.
base::Status checkAgainstFiles(const std::string& root, const OJson& m,
                               std::map<std::string, Facts>& known) {
  std::vector<std::string> problems;
  for (const auto& [rel, e] : TRY(namedFiles(m))) {
    const OJson* size = field(*e, "size");
    std::string sha = textField(*e, "sha256");
    auto it = known.find(rel);
    if (it == known.end()) {
      std::string path = (fs::path(root) / rel).string();
      std::error_code ec;
      auto onDisk = fs::file_size(path, ec);
      if (ec || !fs::is_regular_file(path, ec)) {
        problems.push_back(rel + ": missing");
        continue;
      }
      // The size decides most mismatches without reading a large file.
      if (size && size->is_number_integer() && size->get<int64_t>() != int64_t(onDisk)) {
        problems.push_back(
            fmt::format("{}: {} bytes, the manifest says {}", rel, onDisk, size->get<int64_t>()));
        continue;
      }
      auto f = factsOf(path);
      if (!f) return base::Fail(f.error());
      it = known.emplace(rel, *f).first;
    }
    const Facts& f = it->second;
    if (!size || !size->is_number_integer() || size->get<int64_t>() != f.size) {
      problems.push_back(fmt::format("{}: {} bytes, the manifest says {}", rel, f.size,
                                     size ? size->dump() : "nothing"));
    } else if (!base::EqualsIgnoreCase(sha, f.sha256)) {
      problems.push_back(fmt::format("{}: SHA-256 {}, the manifest says {}", rel, f.sha256,
                                     sha.empty() ? "nothing" : sha));
    }
  }
  if (problems.empty()) return {};
  std::string msg = "manifest.json would not match the files it names: " + problems[0];
  for (size_t i = 1; i < problems.size(); i++) msg += "; " + problems[i];
  return base::Fail(msg);
}

base::Status checkRelease(const Release& r) {
  if (!r.name.empty()) TRY(plainName(r.name));
  switch (r.kind) {
    case ReleaseKind::kPatch:
      if (r.patch.id <= 0) return base::Fail("a patch needs an id above 0");
      if (r.patch.deletes) {
        for (const auto& d : *r.patch.deletes) TRY(CleanDelete(d));
      }
      if (r.patch.created && !base::ParseRFC3339(*r.patch.created))
        return base::Failf("-created {}: not an RFC 3339 time", base::Quote(*r.patch.created));
      break;
    case ReleaseKind::kBase:
      if (r.base.created && !base::ParseRFC3339(*r.base.created))
        return base::Failf("-created {}: not an RFC 3339 time", base::Quote(*r.base.created));
      if ((r.base.through && *r.base.through < 0) || (r.base.revision && *r.base.revision < 0))
        return base::Fail("-through and -revision cannot be negative");
      break;
    case ReleaseKind::kLauncher:
      if (r.launcherVersion.empty()) return base::Fail("a launcher build needs -version");
      break;
  }
  return {};
}

std::string nowText() { return base::FormatRFC3339(base::Time{base::UnixNow(), 0, 0, true}); }

std::string defaultName(const Release& r, const Facts& f) {
  switch (r.kind) {
    case ReleaseKind::kPatch:
      return fmt::format("p{:04}.grf", r.patch.id);
    case ReleaseKind::kBase:
      return "client-" + f.sha256.substr(0, 12) + ".zip";
    case ReleaseKind::kLauncher:
      break;
  }
  fs::path src = fs::path(r.source).filename();
  return src.stem().string() + "-" + r.launcherVersion + src.extension().string();
}

template <class T>
void put(OJson& obj, const std::string& key, const T& v) {
  obj[keyIn(obj, key)] = v;
}

template <class T>
void putIf(OJson& obj, const std::string& key, const std::optional<T>& v) {
  if (v) put(obj, key, *v);
}

// The manifest with the release in it; fails when it would change what players already have.
base::Status compose(OJson& m, const Release& r, const std::string& name, const Facts& f,
                     int64_t files, int64_t unpacked) {
  switch (r.kind) {
    case ReleaseKind::kPatch: {
      OJson& patches = m[keyIn(m, "patches")];
      if (patches.is_null()) patches = OJson::array();
      if (!patches.is_array()) return base::Fail("manifest.json: \"patches\" is not a list");
      OJson* entry = nullptr;
      for (auto& p : patches) {
        const OJson* id = field(p, "id");
        if (id && *id == r.patch.id) entry = &p;
      }
      if (entry) {
        // A player who has this patch never fetches it again: new content under the same
        // number would never reach them.
        if (textField(*entry, "file") != name ||
            !base::EqualsIgnoreCase(textField(*entry, "sha256"), f.sha256)) {
          return base::Failf(
              "patch {} is already published as files/{}; publish the change as a new patch",
              r.patch.id, textField(*entry, "file"));
        }
      } else {
        patches.push_back(OJson{
            {"id", r.patch.id}, {"name", fmt::format("Patch {}", r.patch.id)}, {"notes", ""}});
        entry = &patches.back();
      }
      OJson& e = *entry;
      putIf(e, "name", r.patch.name);
      putIf(e, "notes", r.patch.notes);
      putIf(e, "name_ar", r.patch.nameAr);
      putIf(e, "notes_ar", r.patch.notesAr);
      put(e, "file", name);
      put(e, "sha256", f.sha256);
      put(e, "size", f.size);
      put(e, "files", files);
      std::vector<std::string> deletes;
      if (r.patch.deletes) {
        for (const auto& d : *r.patch.deletes) deletes.push_back(*CleanDelete(d));
      }
      if (r.patch.deletes || !field(e, "deletes")) put(e, "deletes", deletes);
      if (r.patch.created)
        put(e, "created", *r.patch.created);
      else if (!field(e, "created"))
        put(e, "created", nowText());
      break;
    }
    case ReleaseKind::kBase: {
      OJson& b = m[keyIn(m, "base")];
      bool same = b.is_object() && textField(b, "file") == name;
      if (!b.is_object()) b = OJson::object();
      put(b, "file", name);
      put(b, "sha256", f.sha256);
      put(b, "size", f.size);
      put(b, "unpacked", unpacked);
      put(b, "files", files);
      if (r.base.created)
        put(b, "created", *r.base.created);
      else if (!same || !field(b, "created"))
        put(b, "created", nowText());
      putIf(b, "revision", r.base.revision);
      putIf(b, "through", r.base.through);
      break;
    }
    case ReleaseKind::kLauncher: {
      OJson& l = m[keyIn(m, "launcher")];
      if (!l.is_object()) l = OJson::object();
      put(l, "file", "files/" + name);
      put(l, "version", r.launcherVersion);
      put(l, "sha256", f.sha256);
      put(l, "size", f.size);
      break;
    }
  }
  putIf(m, "game_exe", r.gameExe);
  putIf(m, "client_version", r.clientVersion);
  return {};
}

}  // namespace

base::Result<Published> Publish(const Release& r) {
  TRY(checkRelease(r));
  std::error_code ec;
  if (r.kind == ReleaseKind::kLauncher && fs::is_directory(r.source, ec))
    return base::Failf("{}: a launcher build is one file", r.source);
  if (!platform::Exists(r.source)) return base::Failf("{}: no such file or folder", r.source);

  // Folders made here go again if the publish fails, so a failed first publish leaves nothing.
  const fs::path root = r.root, filesDir = root / "files";
  std::vector<fs::path> missing{filesDir};
  for (fs::path d = fs::absolute(root, ec);
       !d.empty() && !platform::Exists(d.string()) && d != d.parent_path(); d = d.parent_path()) {
    missing.insert(missing.begin(), d);
  }
  std::vector<fs::path> made;
  for (const fs::path& d : missing) {
    if (platform::IsFolder(d.string())) continue;
    if (auto st = platform::MakeDirs(d.string()); !st) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);
      return base::Fail(st.error());
    }
    made.push_back(d);
  }
  bool done = false;
  base::ScopeExit unmake{[&] {
    if (done) return;
    std::error_code e;
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, e);
  }};

  // Two publishes at once would each rewrite the manifest from what they read, losing one.
  const std::string lockFile = (root / kLock).string();
  const bool lockExisted = platform::Exists(lockFile);
  auto lock = platform::LockFolder(root.string(), kLock);
  if (!lock) {
    if (base::Is(lock.error(), platform::ErrLocked))
      return base::Failf("{}: another publish is running in this folder", root.string());
    return base::Fail(lock.error());
  }
  base::ScopeExit unlock{[&] {
    if (!done && !lockExisted) (void)platform::RemoveIfExists(lockFile);
  }};

  const std::string manifestPath = (root / "manifest.json").string();
  OJson m = TRY(loadManifest(manifestPath));

  const std::string staged = (filesDir / kStaging).string();
  base::ScopeExit unstage{[&] {
    (void)platform::RemoveIfExists(staged);
    (void)platform::RemoveIfExists(staged + ".tmp");
  }};
  if (fs::is_directory(r.source, ec)) {
    if (r.kind == ReleaseKind::kPatch) {
      TRY(BuildGRF(r.source, staged));
    } else {
      TRY(BuildZip(r.source, staged));
      TRY(syncFile(staged));  // libzip does not sync what it wrote
    }
  } else {
    TRY(copyFile(r.source, staged));
  }

  int64_t files = 0, unpacked = 0;
  if (r.kind == ReleaseKind::kPatch) {
    auto archive = grf::Open(staged);
    if (!archive) return base::Fail(base::Wrap(archive.error(), r.source + ": not a GRF patch"));
    files = static_cast<int64_t>(archive->Entries().size());
    (void)archive->Close();
  } else if (r.kind == ReleaseKind::kBase) {
    ZipCounts c = TRY(zipCounts(staged, r.source));
    files = c.files;
    unpacked = c.unpacked;
  }
  Facts f = TRY(factsOf(staged));
  if (r.kind == ReleaseKind::kLauncher && f.size == 0)
    return base::Failf("{}: an empty launcher build", r.source);

  const std::string name = r.name.empty() ? defaultName(r, f) : r.name;
  TRY(plainName(name));
  const std::string rel = "files/" + name;
  const std::string final = (filesDir / name).string();

  // Caches keep a published file for a year, and a player may be half way through it: a name
  // once used always means the same bytes.
  bool existed = platform::Exists(final);
  if (existed) {
    Facts there = TRY(factsOf(final));
    if (there.size != f.size || there.sha256 != f.sha256) {
      return base::Failf(
          "{} is already published with other content; a published file never changes, so give "
          "the new one another name (-file)",
          rel);
    }
  }

  TRY(compose(m, r, name, f, files, unpacked));
  StampManifest(m, root.string(), r.mirrors);
  std::map<std::string, Facts> known{{rel, f}};
  TRY(checkAgainstFiles(root.string(), m, known));

  bool placed = false;
  base::ScopeExit unplace{[&] {
    if (placed && !done) {
      (void)platform::RemoveIfExists(final);
      syncFolder(filesDir.string());
    }
  }};
  if (!existed) {
    TRY(platform::Replace(staged, final));
    placed = true;
    syncFolder(filesDir.string());
  }

  TRY(PlaceManifest(root.string(), m.dump(2) + "\n", r.signingKey ? &*r.signingKey : nullptr));
  done = true;
  return Published{rel, f.size, f.sha256, existed};
}

base::Result<int> CheckFolder(const std::string& root) {
  OJson m = TRY(loadManifest((fs::path(root) / "manifest.json").string()));
  std::map<std::string, Facts> known;
  TRY(checkAgainstFiles(root, m, known));
  return static_cast<int>(TRY(namedFiles(m)).size());
}

const char kPublishUsage[] =
    "  mkpatch publish <root> patch <folder|file.grf> -id N [-file NAME] [entry options]\n"
    "  mkpatch publish <root> base <folder|file.zip> [-file NAME] [-through N] [-revision N]\n"
    "                                           [-created T]\n"
    "  mkpatch publish <root> launcher <file> -version X.Y.Z [-file NAME]\n"
    "      any of them also: [-game-exe NAME] [-client-version TEXT] [-mirrors \"URL ...\"]\n"
    "                        [-sign SECRET_KEY_FILE [-sign-password-file FILE]]\n"
    "                                           puts the file under <root>/files/ (default names\n"
    "                                           pNNNN.grf, client-<sha256 prefix>.zip,\n"
    "                                           <launcher name>-<version><ext>), then replaces\n"
    "                                           <root>/manifest.json in one step; refuses a name\n"
    "                                           already used for other bytes, a patch number\n"
    "                                           already used for another patch, and a manifest\n"
    "                                           that would not match its files\n"
    "                                           raises the manifest's version; -sign writes\n"
    "                                           manifest.json.minisig (an encrypted key's password\n"
    "                                           from the file or $ZORVA_SIGN_PASSWORD)\n"
    "  mkpatch check <root> [-mirror URL]       every file manifest.json names is there (in the\n"
    "                                           folder, or on the mirror) with its size and SHA-256\n";

namespace {

base::Error usage(const std::string& msg) { return base::Error(msg, ErrUsage); }

base::Result<std::optional<int64_t>> number(const Parsed& p, const std::string& name) {
  auto v = OptionText(p, name);
  if (!v) return std::optional<int64_t>();
  long long n = 0;
  if (!base::ParseInt64(*v, n))
    return base::Fail(usage(name + ": not a whole number: " + base::Quote(*v)));
  return std::optional<int64_t>(n);
}

}  // namespace

base::Status RunPublish(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty() && args[0] == "check") {
    Parsed p = TRY(ParseCommandLine(args, 1, {"-mirror"}));
    if (p.pos.size() != 1) return base::Fail(usage("check needs <root>"));
    if (auto mirror = OptionText(p, "-mirror")) {
      int n = TRY(CheckMirror(p.pos[0], *mirror, out));
      out << *mirror << ": " << n << " file(s), all present with their sizes and SHA-256\n";
      return {};
    }
    int n = TRY(CheckFolder(p.pos[0]));
    out << (fs::path(p.pos[0]) / "manifest.json").string() << ": " << n
        << " file(s), all present with their sizes and SHA-256\n";
    return {};
  }
  if (args.size() < 3)
    return base::Fail(usage("publish needs <root>, then patch, base or launcher"));
  Release r;
  r.root = args[1];
  const std::string& what = args[2];
  std::set<std::string> allowed = {"-file",    "-game-exe", "-client-version",
                                   "-mirrors", "-sign",     "-sign-password-file"};
  if (what == "patch") {
    r.kind = ReleaseKind::kPatch;
    allowed.insert({"-id", "-name", "-notes", "-name-ar", "-notes-ar", "-delete", "-created"});
  } else if (what == "base") {
    r.kind = ReleaseKind::kBase;
    allowed.insert({"-through", "-revision", "-created"});
  } else if (what == "launcher") {
    r.kind = ReleaseKind::kLauncher;
    allowed.insert("-version");
  } else {
    return base::Fail(
        usage("publish: unknown kind " + base::Quote(what) + " (want patch, base or launcher)"));
  }
  Parsed p = TRY(ParseCommandLine(args, 3, allowed));
  if (p.pos.size() != 1) return base::Fail(usage("publish " + what + " needs one source"));
  r.source = p.pos[0];
  r.name = OptionText(p, "-file").value_or("");
  r.gameExe = OptionText(p, "-game-exe");
  r.clientVersion = OptionText(p, "-client-version");
  if (auto list = OptionText(p, "-mirrors")) r.mirrors = TRY(ParseMirrors(*list));
  // The key is read before any work, so a wrong password costs nothing.
  if (auto key = OptionText(p, "-sign")) {
    r.signingKey = TRY(LoadSigningKey(*key, OptionText(p, "-sign-password-file").value_or("")));
  } else if (OptionText(p, "-sign-password-file")) {
    return base::Fail(usage("-sign-password-file goes with -sign"));
  }
  switch (r.kind) {
    case ReleaseKind::kPatch: {
      auto id = TRY(number(p, "-id"));
      if (!id) return base::Fail(usage("a patch needs -id"));
      r.patch.id = *id;
      r.patch.name = OptionText(p, "-name");
      r.patch.notes = OptionText(p, "-notes");
      r.patch.nameAr = OptionText(p, "-name-ar");
      r.patch.notesAr = OptionText(p, "-notes-ar");
      r.patch.created = OptionText(p, "-created");
      if (p.hasDeletes) r.patch.deletes = p.deletes;
      break;
    }
    case ReleaseKind::kBase:
      r.base.through = TRY(number(p, "-through"));
      r.base.revision = TRY(number(p, "-revision"));
      r.base.created = OptionText(p, "-created");
      break;
    case ReleaseKind::kLauncher:
      r.launcherVersion = OptionText(p, "-version").value_or("");
      break;
  }
  Published done = TRY(Publish(r));
  out << (done.existed ? "already there: " : "wrote ") << (fs::path(r.root) / done.file).string()
      << ": " << done.size << " bytes, sha256 " << done.sha256 << "\n"
      << (fs::path(r.root) / "manifest.json").string() << ": " << what << " published\n";
  return {};
}

}  // namespace mkpatch
