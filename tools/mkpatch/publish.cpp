#include "publish.h"

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "applier/migrate.h"
#include "base/relpath.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/time.h"
#include "grf/grf.h"
#include "launcherfile/buildinfo.h"
#include "launcherfile/executable.h"
#include "launcherfile/launcherfile.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "names.h"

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
  std::optional<int64_t> unpacked;  // a full client's files together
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
  std::vector<base::RelPath> names;  // the files, not the folders
};

base::Result<ZipCounts> zipCounts(const std::string& path, const std::string& shown) {
  int zerr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(path.c_str(), ZIP_RDONLY, &zerr),
                                                   zip_discard);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::Failf("{}: not a ZIP archive ({})", shown, why);
  }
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
    // Players' launchers refuse the whole archive for one such name.
    auto rel = base::RelPath::Parse(name);
    if (!rel) return base::Failf("{}: unsafe path in archive: {}", shown, base::Quote(name));
    c.names.push_back(*std::move(rel));
  }
  if (c.files == 0) return base::Failf("{}: the full client holds no files", shown);
  return c;
}

// A full client must not carry what the launcher makes or keeps for itself in a player's
// folder: its patch archive would shadow the one it builds from the patches (players would be
// told it is damaged), and its own files are skipped on unpacking anyway.
base::Status checkClientNames(const ZipCounts& c, const std::string& shown) {
  for (const base::RelPath& rel : c.names) TRY(CheckClientEntry(rel, shown));
  return {};
}

// Every file the manifest names, relative to the folder, with what the manifest says of it.
struct Named {
  std::string rel;
  const OJson* entry;
  bool base = false;
};

base::Result<std::vector<Named>> namedFiles(const OJson& m) {
  std::vector<Named> out;
  auto add = [&](const OJson& e, const std::string& prefix,
                 const std::string& what) -> base::Status {
    std::string file = textField(e, "file");
    if (file.empty()) return {};
    // The launcher's own rule: a name it would refuse is refused here too.
    auto rel = base::RelPath::Parse(prefix + file);
    if (!rel) {
      return base::Failf("manifest.json: {} names {}, which is not a file inside the folder", what,
                         base::Quote(file));
    }
    out.push_back({rel->str(), &e, what == "the base"});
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
  if (const OJson* ls = field(m, "launchers"); ls && ls->is_object()) {
    for (const auto& [key, l] : ls->items()) {
      if (l.is_object()) TRY(add(l, "", "the launcher for " + key));
    }
  }
  return out;
}

// Compares the manifest with the files; `known` holds facts already computed (the staged file
// under the name it is about to get). Every mismatch is listed, not only the first.
base::Status checkAgainstFiles(const std::string& root, const OJson& m,
                               std::map<std::string, Facts>& known) {
  std::vector<std::string> problems;
  for (const auto& [rel, e, isBase] : TRY(namedFiles(m))) {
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
    Facts& f = it->second;
    if (!size || !size->is_number_integer() || size->get<int64_t>() != f.size) {
      problems.push_back(fmt::format("{}: {} bytes, the manifest says {}", rel, f.size,
                                     size ? size->dump() : "nothing"));
      continue;
    }
    if (!base::EqualsIgnoreCase(sha, f.sha256)) {
      problems.push_back(fmt::format("{}: SHA-256 {}, the manifest says {}", rel, f.sha256,
                                     sha.empty() ? "nothing" : sha));
      continue;
    }
    if (!isBase) continue;
    // Players' launchers hold the unpacking to about this figure: one too small fails every
    // install, one too large misleads the disk check.
    if (!f.unpacked) {
      auto c = zipCounts((fs::path(root) / rel).string(), rel);
      if (!c) {
        problems.push_back(c.error().Message());
        continue;
      }
      f.unpacked = c->unpacked;
    }
    const OJson* unpacked = field(*e, "unpacked");
    if (!unpacked || !unpacked->is_number_integer() || unpacked->get<int64_t>() != *f.unpacked) {
      problems.push_back(fmt::format("{}: unpacks to {} bytes, the manifest says {}", rel,
                                     *f.unpacked, unpacked ? unpacked->dump() : "nothing"));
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
      if (r.patch.deletes) (void)TRY(Deletions(*r.patch.deletes, r.gameExe.value_or("")));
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
  if (r.signLater && r.signingKey) return base::Fail("give -sign or -sign-later, not both");
  if (r.newTopLevel && r.kind != ReleaseKind::kPatch)
    return base::Fail("-new-top-level goes with a patch");
  // Checked as the launcher will read it, so a name it refuses fails here and not at Play.
  if (r.gameExe) TRY(CheckGameExeName(*r.gameExe));
  if (r.kind != ReleaseKind::kLauncher && !r.name.empty())
    TRY(CheckDownloadName(r.name, r.gameExe.value_or("")));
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
                     int64_t files, int64_t unpacked, std::string_view target) {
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
        const std::string gameExe = r.gameExe.value_or(textField(m, "game_exe"));
        for (const auto& d : TRY(Deletions(*r.patch.deletes, gameExe))) deletes.push_back(d.str());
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
      // `launcher` stays the Windows build, the one record every launcher before this one
      // reads; other platforms get a record of their own under `launchers`, which only
      // launchers of those platforms read.
      OJson* rec = nullptr;
      if (target == launcherfile::kWindowsX64) {
        rec = &m[keyIn(m, "launcher")];
      } else {
        OJson& all = m[keyIn(m, "launchers")];
        if (all.is_null()) all = OJson::object();
        if (!all.is_object()) return base::Fail("manifest.json: \"launchers\" is not an object");
        rec = &all[std::string(target)];
      }
      OJson& l = *rec;
      // A launcher that has this version never fetches it again, and one half way through
      // the download would finish it with other bytes.
      if (l.is_object() && textField(l, "version") == r.launcherVersion &&
          !base::EqualsIgnoreCase(textField(l, "sha256"), f.sha256)) {
        return base::Failf(
            "launcher {} for {} is already published as {} with other content; a published "
            "build never changes, so give the new build a new version (-version)",
            r.launcherVersion, target, textField(l, "file"));
      }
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

// A GRF's entries as names inside the client folder ("" for one the launcher would refuse).
base::Result<std::vector<std::string>> grfNames(const std::string& path) {
  auto archive = grf::Open(path);
  if (!archive) return base::Fail(archive.error());
  std::vector<std::string> out;
  for (const auto& e : archive->Entries()) {
    auto rel = base::RelPath::Parse(e.Name);
    out.push_back(rel ? rel->str() : "");
  }
  (void)archive->Close();
  return out;
}

// The game executable the manifest names must be a file players will have: one of the full
// client's, or a loose file of a patch. staged maps a name under the folder to where its bytes
// lie before they are published. Without a full client there is nothing to check against.
base::Status checkGameExe(const std::string& root, const OJson& m,
                          const std::map<std::string, std::string>& staged,
                          const ZipCounts* stagedBase) {
  const std::string exe = textField(m, "game_exe");
  if (exe.empty()) return {};
  auto rel = base::RelPath::Parse(exe);
  if (!rel)
    return base::Failf("game_exe {}: not a name inside the client folder", base::Quote(exe));
  const OJson* b = field(m, "base");
  if (!b || !b->is_object() || textField(*b, "file").empty()) return {};
  auto where = [&](const std::string& relName) {
    auto it = staged.find(relName);
    return it != staged.end() ? it->second : (fs::path(root) / relName).string();
  };
  std::optional<ZipCounts> published;
  if (!stagedBase) {
    auto c = zipCounts(where("files/" + textField(*b, "file")), "files/" + textField(*b, "file"));
    if (!c) return base::Fail(c.error());
    published = *std::move(c);
    stagedBase = &*published;
  }
  for (const base::RelPath& n : stagedBase->names) {
    if (base::SameFile(n, *rel)) return {};
  }
  if (const OJson* ps = field(m, "patches"); ps && ps->is_array()) {
    for (const auto& p : *ps) {
      const std::string file = textField(p, "file");
      if (file.empty()) continue;
      auto names = grfNames(where("files/" + file));
      if (!names) continue;  // the check against the files reports it
      for (const auto& n : *names) {
        auto name = base::RelPath::Parse(n);
        if (name && base::SameFile(*name, *rel)) return {};
      }
    }
  }
  return base::Failf(
      "the game executable {} is neither in the full client files/{} nor in a patch; players "
      "could not start the game (-game-exe names it)",
      rel->str(), textField(*b, "file"));
}

// The game executable a launcher starts when neither the manifest nor the player names one.
constexpr char kDefaultGameExe[] = "ragnarok.exe";

// Everything a player's folder can hold from this folder: the full client's files and every
// patch's entries, the release being published left out. Empty `known` when there is no full
// client, since the players' clients then come from elsewhere and nothing can be judged.
struct Holdings {
  bool known = false;
  std::set<std::string> names;  // lower-cased, as the launcher matches names
  std::set<std::string> tops;   // their first components, lower-cased
};

std::string firstComponent(const std::string& rel) { return rel.substr(0, rel.find('/')); }

base::Result<Holdings> holdings(const std::string& root, const OJson& m, const std::string& self) {
  Holdings h;
  const OJson* b = field(m, "base");
  if (!b || !b->is_object() || textField(*b, "file").empty()) return h;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    h.names.insert(base::ToLower(name));
    h.tops.insert(base::ToLower(firstComponent(name)));
  };
  const std::string baseRel = "files/" + textField(*b, "file");
  if (baseRel != self) {
    auto c = TRY(zipCounts((fs::path(root) / baseRel).string(), baseRel));
    for (const auto& n : c.names) add(n.str());
    h.known = true;
  }
  if (const OJson* ps = field(m, "patches"); ps && ps->is_array()) {
    for (const auto& p : *ps) {
      const std::string rel = "files/" + textField(p, "file");
      if (textField(p, "file").empty() || rel == self) continue;
      auto names = grfNames((fs::path(root) / rel).string());
      if (!names) continue;  // the check against the files reports it
      for (const auto& n : *names) add(n);
    }
  }
  return h;
}

// Mistakes in a patch that no player's launcher could undo once it went out: deleting the game
// executable (every start would then find no game and fetch the whole client again), deleting
// what no published file holds (a typo that deletes nothing), and a new top-level name next to
// the full client's (a typo such as "Sytem/" that stays in every install), which can be meant
// and so only asks for -new-top-level.
base::Status checkPatchContent(const Release& r, const std::string& root, const OJson& m,
                               const std::string& rel, const std::string& staged) {
  if (r.kind != ReleaseKind::kPatch) return {};
  std::vector<base::RelPath> deletes;
  if (r.patch.deletes) deletes = TRY(Deletions(*r.patch.deletes));
  std::string exe = textField(m, "game_exe");
  if (exe.empty()) exe = kDefaultGameExe;
  auto exeRel = base::RelPath::Parse(exe);
  for (const auto& d : deletes) {
    if (exeRel && base::SameFile(d, *exeRel)) {
      return base::Failf(
          "-delete {}: that is the game executable; every player's launcher would then find no "
          "game and download the full client again at every start (to move the game, publish "
          "the new executable with -game-exe first)",
          d.str());
    }
  }
  Holdings h = TRY(holdings(root, m, rel));
  if (!h.known) return {};
  for (const auto& d : deletes) {
    if (!h.names.contains(base::ToLower(d.str()))) {
      return base::Failf(
          "-delete {}: neither the full client nor any published patch holds it; check the "
          "name (deleting it would do nothing in any install)",
          d.str());
    }
  }
  if (r.newTopLevel) return {};
  std::set<std::string> fresh;
  for (const auto& n : TRY(grfNames(staged))) {
    // data/ goes into the launcher's archive, never next to the client's files; a new game
    // executable named by -game-exe is meant.
    std::string top = base::ToLower(firstComponent(n));
    if (n.empty() || top == "data" || h.tops.contains(top)) continue;
    if (r.gameExe) {
      auto name = base::RelPath::Parse(n), exe = base::RelPath::Parse(*r.gameExe);
      if (name && exe && base::SameFile(*name, *exe)) continue;
    }
    fresh.insert(firstComponent(n));
  }
  if (fresh.empty()) return {};
  std::string list;
  for (const auto& t : fresh) list += (list.empty() ? "" : ", ") + t;
  return base::Failf(
      "warning: the patch brings {} at the top of the client folder, next to the full "
      "client's files, where neither the full client nor any patch has it; every install would "
      "keep it. Check the name; if it is meant, publish again with -new-top-level",
      list);
}

// The first bytes of the game executable as players will have it: from the last patch that
// brings it, else from the full client. Empty when nothing published holds it.
base::Result<std::string> gameExeHead(const std::string& root, const OJson& m,
                                      const std::map<std::string, std::string>& staged,
                                      const base::RelPath& exe) {
  auto where = [&](const std::string& relName) {
    auto it = staged.find(relName);
    return it != staged.end() ? it->second : (fs::path(root) / relName).string();
  };
  if (const OJson* ps = field(m, "patches"); ps && ps->is_array()) {
    for (auto p = ps->rbegin(); p != ps->rend(); ++p) {
      const std::string file = textField(*p, "file");
      if (file.empty()) continue;
      auto archive = grf::Open(where("files/" + file));
      if (!archive) continue;
      for (const auto& e : archive->Entries()) {
        auto rel = base::RelPath::Parse(e.Name);
        if (!rel || !base::SameFile(*rel, exe)) continue;
        std::string head;
        TRY(archive->Stream(
            e,
            [&](std::string_view piece) -> base::Status {
              if (head.size() < 64) head.append(piece.substr(0, 64 - head.size()));
              return {};
            },
            false));
        return head;
      }
    }
  }
  const OJson* b = field(m, "base");
  if (!b || !b->is_object() || textField(*b, "file").empty()) return std::string();
  const std::string path = where("files/" + textField(*b, "file"));
  int zerr = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(path.c_str(), ZIP_RDONLY, &zerr),
                                                   zip_discard);
  if (!z) return std::string();
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(z.get(), zip_uint64_t(i), 0);
    auto rel = base::RelPath::Parse(name ? name : "");
    if (!rel || !base::SameFile(*rel, exe)) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z.get(), i, 0),
                                                         zip_fclose);
    if (!f) return std::string();
    std::string head(64, '\0');
    zip_int64_t got = zip_fread(f.get(), head.data(), head.size());
    head.resize(got > 0 ? size_t(got) : 0);
    return head;
  }
  return std::string();
}

// -game-exe must name a program the players' launchers can start: a Windows program ("MZ"),
// which Linux launchers start through Wine, or a Linux one (ELF, or a #! script) for a folder
// that serves no Windows launcher. A text file would make Play report a start and start nothing.
base::Status checkGameExeKind(const Release& r, const std::string& root, const OJson& m,
                              const std::map<std::string, std::string>& staged) {
  if (!r.gameExe) return {};
  auto exe = base::RelPath::Parse(*r.gameExe);
  if (!exe) return {};  // checkRelease refused it already
  const std::string head = TRY(gameExeHead(root, m, staged, *exe));
  if (head.empty()) return {};  // not held anywhere: checkGameExe says so
  if (head.starts_with("MZ")) return {};
  const bool linuxProgram = head.starts_with(
                         "\x7f"
                         "ELF") ||
                     head.starts_with("#!");
  const OJson* win = field(m, "launcher");
  const bool servesWindows = win && win->is_object() && !textField(*win, "file").empty();
  if (linuxProgram && !servesWindows) return {};
  if (linuxProgram) {
    return base::Failf(
        "-game-exe {}: a Linux program, but this folder serves Windows launchers (the manifest's "
        "launcher record), which cannot start it",
        exe->str());
  }
  return base::Failf(
      "-game-exe {}: not a program (a Windows program starts with MZ, a Linux one with ELF or "
      "#!); players' launchers would start nothing",
      exe->str());
}

// The key a signed folder is signed with: -sign's, else the one its published signature names.
struct FolderKey {
  std::array<uint8_t, 8> id{};
  std::optional<minisig::PublicKey> pub;
  std::string Describe() const {
    return "key ID " + minisig::KeyIdText(id) +
           (pub ? " (public key " + minisig::PublicKeyLine(*pub) + ")" : "");
  }
};

base::Result<std::optional<FolderKey>> folderKey(const Release& r) {
  if (r.signingKey) {
    FolderKey k{r.signingKey->Id(), r.signingKey->Public()};
    return std::optional<FolderKey>(k);
  }
  const std::string sig = (fs::path(r.root) / kSignatureName).string();
  if (!platform::Exists(sig)) return std::optional<FolderKey>();
  std::string text = TRY(platform::ReadFile(sig));
  auto id = minisig::SignatureKeyId(text);
  if (!id) return base::Fail(base::Wrap(id.error(), sig));
  return std::optional<FolderKey>(FolderKey{*id, std::nullopt});
}

// A launcher build that goes out from a signed folder must check that folder's key: one that
// checks none would have every player who updates to it accept unsigned manifests, and one that
// checks only other keys would refuse every manifest from then on. The build is read from the
// file itself, so it holds however and wherever it was made.
base::Status checkLauncherKeys(const Release& r, const std::string& staged) {
  if (r.kind != ReleaseKind::kLauncher) return {};
  auto folder = TRY(folderKey(r));
  if (!folder) return {};
  const std::string signedBy = r.root + " is signed with " + folder->Describe();
  auto info = TRY(launcherfile::ReadBuildInfo(staged));
  if (!info) {
    return base::Failf(
        "{}: this launcher build does not say which manifest keys it checks (no build "
        "information in it), and {}; publish a build made with -DZORVA_MANIFEST_KEYS holding "
        "that key",
        r.source, signedBy);
  }
  if (info->manifestKeys.empty()) {
    return base::Failf(
        "{}: this launcher build checks no manifest key, and {}: every player who updates to "
        "it would accept unsigned manifests; build it with -DZORVA_MANIFEST_KEYS holding that "
        "key (-build-info shows what a build checks)",
        r.source, signedBy);
  }
  std::string theirs;
  for (const auto& line : info->manifestKeys) {
    auto k = minisig::ParsePublicKey(line);
    if (k && k->id == folder->id && (!folder->pub || folder->pub->key == k->key)) return {};
    theirs += (theirs.empty() ? "" : ", ") +
              (k ? "key ID " + minisig::KeyIdText(k->id) + " (public key " + line + ")"
                 : "unreadable key " + base::Quote(line));
  }
  return base::Failf(
      "{}: this launcher build checks manifest keys {}, none of them the folder's, and {}: "
      "every player who updates to it would refuse every manifest from then on; build it with "
      "-DZORVA_MANIFEST_KEYS holding that key",
      r.source, theirs, signedBy);
}

// Writes the manifest for -sign-later: the old signature no longer matches, so it goes, and
// comes back if the manifest cannot be written.
base::Status placeForLaterSigning(const std::string& root, const std::string& text) {
  const std::string sig = (fs::path(root) / kSignatureName).string();
  const std::string aside = (fs::path(root) / ".manifest.json.minisig.stale").string();
  const bool had = platform::Exists(sig);
  if (had) TRY(platform::Replace(sig, aside));
  auto placed = PlaceManifest(root, text, nullptr);
  if (!placed) {
    if (had) (void)platform::Replace(aside, sig);
    return placed;
  }
  if (had) (void)platform::RemoveIfExists(aside);
  return {};
}

std::string compact(const OJson& j) { return j.dump(); }

// What a publish changes in the manifest, one line per entry, for a dry run.
std::vector<std::string> describeChanges(const OJson& before, const OJson& after) {
  std::vector<std::string> out;
  for (const auto& [k, v] : after.items()) {
    const OJson* old = field(before, k);
    if (base::EqualsIgnoreCase(k, "patches") && v.is_array()) {
      for (const auto& p : v) {
        const OJson* id = field(p, "id");
        const OJson* was = nullptr;
        if (old && old->is_array()) {
          for (const auto& q : *old) {
            if (id && field(q, "id") && *field(q, "id") == *id) was = &q;
          }
        }
        const std::string which = "patch " + (id ? compact(*id) : std::string("?"));
        if (!was)
          out.push_back(which + " added: " + compact(p));
        else if (*was != p)
          out.push_back(which + " changed: " + compact(*was) + " -> " + compact(p));
      }
      continue;
    }
    if (!old)
      out.push_back(k + " added: " + compact(v));
    else if (*old != v)
      out.push_back(k + " changed: " + compact(*old) + " -> " + compact(v));
  }
  return out;
}

base::Result<platform::FolderLock> lockFolder(const std::string& root, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = platform::LockFolder(root, kLock);
    if (lock) return lock;
    if (!base::Is(lock.error(), platform::ErrLocked)) return base::Fail(lock.error());
    if (std::chrono::steady_clock::now() >= until) {
      if (wait.count() > 0) {
        return base::Failf("{}: another publish is running in this folder (waited {} s)", root,
                           wait.count());
      }
      return base::Failf(
          "{}: another publish is running in this folder (-wait SECONDS waits for it)", root);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

base::Result<Published> Publish(const Release& r) {
  TRY(checkRelease(r));
  std::error_code ec;
  if (r.kind == ReleaseKind::kLauncher && fs::is_directory(r.source, ec))
    return base::Failf("{}: a launcher build is one file", r.source);
  if (!platform::Exists(r.source)) return base::Failf("{}: no such file or folder", r.source);

  const fs::path root = r.root, filesDir = root / "files";
  const std::string manifestPath = (root / "manifest.json").string();
  // A mistyped folder would otherwise become a second published folder that no player reads.
  if (!r.init && !platform::Exists(manifestPath)) {
    return base::Failf(
        "{}: no manifest.json here; for the first release into a new folder add -init (or run "
        "mkpatch init {})",
        root.string(), root.string());
  }

  // Folders made here go again if the publish fails, so a failed first publish leaves nothing.
  std::vector<fs::path> made;
  bool done = false;
  base::ScopeExit unmake{[&] {
    if (done) return;
    std::error_code e;
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, e);
  }};
  const std::string lockFile = (root / kLock).string();
  const bool lockExisted = platform::Exists(lockFile);
  std::optional<platform::FolderLock> lock;
  base::ScopeExit unlock{[&] {
    if (lock && !done && !lockExisted) (void)platform::RemoveIfExists(lockFile);
  }};
  if (!r.dryRun) {
    std::vector<fs::path> missing{filesDir};
    for (fs::path d = fs::absolute(root, ec);
         !d.empty() && !platform::Exists(d.string()) && d != d.parent_path(); d = d.parent_path()) {
      missing.insert(missing.begin(), d);
    }
    for (const fs::path& d : missing) {
      if (platform::IsFolder(d.string())) continue;
      TRY(platform::MakeDirs(d.string()));
      made.push_back(d);
    }
    // Two publishes at once would each rewrite the manifest from what they read, losing one.
    lock = TRY(lockFolder(root.string(), r.wait));
  }

  OJson m = TRY(loadManifest(manifestPath));
  const OJson before = m;

  // A dry run builds its file outside the published folder, which it leaves untouched.
  const std::string staged =
      r.dryRun ? base::JoinOwn(platform::TempDir(), "zorva-mkpatch-dry-run-" + randomSuffix())
               : (filesDir / kStaging).string();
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
  std::optional<ZipCounts> client;
  std::string_view target;  // a launcher build's platform
  if (r.kind == ReleaseKind::kPatch) {
    auto archive = grf::Open(staged);
    if (!archive) return base::Fail(base::Wrap(archive.error(), r.source + ": not a GRF patch"));
    files = static_cast<int64_t>(archive->Entries().size());
    (void)archive->Close();
    TRY(CheckGRFNames(staged, r.source));
  } else if (r.kind == ReleaseKind::kBase) {
    client = TRY(zipCounts(staged, r.source));
    TRY(checkClientNames(*client, r.source));
    files = client->files;
    unpacked = client->unpacked;
  } else {
    auto kind = TRY(launcherfile::IdentifyFile(staged));
    target = launcherfile::PlatformOf(kind);
    if (target.empty()) {
      return base::Failf("{}: not a launcher build: {}", r.source, launcherfile::Describe(kind));
    }
  }
  Facts f = TRY(factsOf(staged));
  if (r.kind == ReleaseKind::kLauncher && f.size == 0)
    return base::Failf("{}: an empty launcher build", r.source);
  if (client) f.unpacked = client->unpacked;

  const std::string name = r.name.empty() ? defaultName(r, f) : r.name;
  TRY(plainName(name));
  const std::string rel = "files/" + name;
  const std::string final = (filesDir / name).string();

  // What players already have decides first: its advice is the one that works when followed.
  TRY(compose(m, r, name, f, files, unpacked, target));

  // Caches keep a published file for a year, and a player may be half way through it: a name
  // once used always means the same bytes.
  bool existed = platform::Exists(final);
  if (existed) {
    Facts there = TRY(factsOf(final));
    if (there.size != f.size || there.sha256 != f.sha256) {
      const bool newVersion = r.kind == ReleaseKind::kLauncher && r.name.empty();
      return base::Failf(
          "{} is already published with other content; a published file never changes, so give "
          "the new {}",
          rel, newVersion ? "build a new version (-version)" : "one another name (-file)");
    }
  }

  if (r.gameExe || r.kind == ReleaseKind::kBase) {
    TRY(checkGameExe(root.string(), m, {{rel, staged}}, client ? &*client : nullptr));
  }
  TRY(checkGameExeKind(r, root.string(), m, {{rel, staged}}));
  TRY(checkPatchContent(r, root.string(), m, rel, staged));
  TRY(checkLauncherKeys(r, staged));
  if (r.parallel) ApplyParallel(m, *r.parallel);
  StampManifest(m, root.string(), r.mirrors);
  if (r.signingKey) SetExpiry(m, r.lifetime);
  std::map<std::string, Facts> known{{rel, f}};
  TRY(checkAgainstFiles(root.string(), m, known));

  Published out{rel, f.size, f.sha256, existed, std::string(target), {}, {}};
  if (r.dryRun) {
    out.changes = describeChanges(before, m);
    return out;
  }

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

  if (r.signLater) {
    TRY(placeForLaterSigning(root.string(), m.dump(2) + "\n"));
  } else {
    TRY(PlaceManifest(root.string(), m.dump(2) + "\n", r.signingKey ? &*r.signingKey : nullptr));
  }
  if (r.signingKey) out.signedWith = minisig::KeyIdText(r.signingKey->Id());
  done = true;
  syncFolder(root.string());
  return out;
}

base::Status Init(const std::string& root) {
  const std::string manifestPath = (fs::path(root) / "manifest.json").string();
  if (platform::Exists(manifestPath)) return base::Failf("{}: already holds manifest.json", root);
  TRY(platform::MakeDirs((fs::path(root) / "files").string()));
  return platform::WriteFileAtomic(
      manifestPath, OJson{{"version", 1}, {"patches", OJson::array()}}.dump(2) + "\n", ".tmp");
}

base::Result<int64_t> Resign(const std::string& root, const minisig::SecretKey& key,
                             std::optional<std::chrono::seconds> lifetime,
                             std::chrono::seconds wait) {
  const std::string manifestPath = (fs::path(root) / "manifest.json").string();
  const std::string sigPath = (fs::path(root) / kSignatureName).string();
  const std::string lockFile = (fs::path(root) / kLock).string();
  if (!platform::Exists(manifestPath)) return base::Failf("{}: no such file", manifestPath);
  const bool lockExisted = platform::Exists(lockFile);
  auto lock = TRY(lockFolder(root, wait));
  base::ScopeExit unlock{[&] {
    if (!lockExisted) (void)platform::RemoveIfExists(lockFile);
  }};

  const std::string text = TRY(platform::ReadFile(manifestPath));
  auto sig = platform::ReadFile(sigPath);
  if (!sig) {
    return base::Failf("{} is not signed ({} is missing): publish with -sign first", manifestPath,
                       kSignatureName);
  }
  std::vector<minisig::PublicKey> pub = {key.Public()};
  if (auto ok = minisig::Verify(text, *sig, pub); !ok) {
    return base::Failf(
        "{} does not verify with this key ({}); re-signing would vouch for what this key never "
        "signed: publish again with -sign",
        manifestPath, ok.error().Message());
  }
  OJson m = OJson::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return base::Failf("{}: not a JSON object", manifestPath);
  std::string vk = keyIn(m, "version");
  int64_t version = m.contains(vk) && m[vk].is_number_integer() ? m[vk].get<int64_t>() : 0;
  m[vk] = ++version;
  SetExpiry(m, lifetime);
  TRY(PlaceManifest(root, m.dump(2) + "\n", &key));
  syncFolder(root);
  return version;
}

base::Result<int> CheckFolder(const std::string& root) {
  OJson m = TRY(loadManifest((fs::path(root) / "manifest.json").string()));
  std::map<std::string, Facts> known;
  TRY(checkAgainstFiles(root, m, known));
  return static_cast<int>(TRY(namedFiles(m)).size());
}

const char kPublishUsage[] =
    "  mkpatch init <root>                      makes <root> a published folder: files/ and an\n"
    "                                           empty manifest.json\n"
    "  mkpatch publish <root> patch <folder|file.grf> -id N [-file NAME] [entry options]\n"
    "  mkpatch publish <root> base <folder|file.zip> [-file NAME] [-through N] [-revision N]\n"
    "                                           [-created T]\n"
    "  mkpatch publish <root> launcher <file> -version X.Y.Z [-file NAME]\n"
    "      any of them also: [-game-exe NAME] [-client-version TEXT] [-init] [-dry-run]\n"
    "                        [-wait SECONDS] [-mirrors \"URL ...\"]\n"
    "                        [-sign SECRET_KEY_FILE [-sign-password-file FILE] | -sign-later]\n"
    "                        [-parallel on|off] [-connections N] [-range-size SIZE]\n"
    "                        [-min-size SIZE]\n"
    "      a patch also: [-new-top-level]\n"
    "                                           puts the file under <root>/files/ (default names\n"
    "                                           pNNNN.grf, client-<sha256 prefix>.zip,\n"
    "                                           <launcher name>-<version><ext>), then replaces\n"
    "                                           <root>/manifest.json in one step; refuses a name\n"
    "                                           already used for other bytes, a patch number or\n"
    "                                           launcher version already used for other bytes,\n"
    "                                           and a manifest that would not match its files.\n"
    "                                           A launcher build goes to the record of its\n"
    "                                           platform: Windows x64 in \"launcher\", Linux\n"
    "                                           x86-64 (or a #! script) in launchers.linux-x64.\n"
    "                                           -init: <root> may have no manifest.json yet;\n"
    "                                           -dry-run: print what would change, write nothing;\n"
    "                                           -wait: wait for another publish in <root>;\n"
    "                                           raises the manifest's version; -sign writes\n"
    "                                           manifest.json.minisig (an encrypted key's password\n"
    "                                           from the file or $ZORVA_SIGN_PASSWORD);\n"
    "                                           -sign-later: write manifest.json unsigned, to\n"
    "                                           be signed with the minisign tool before it\n"
    "                                           goes to the server. Refuses a launcher build\n"
    "                                           that does not check a signed folder's key, a\n"
    "                                           patch deleting the game executable or a name\n"
    "                                           nothing published holds, a -game-exe that is\n"
    "                                           not a program, and (unless -new-top-level) a\n"
    "                                           patch bringing a new top-level name\n"
    "      -sign also writes \"expires\": now plus -expires (14d by default; 36h, 90m, or none)\n"
    "  mkpatch resign <root> -sign SECRET_KEY_FILE [-sign-password-file FILE] [-expires 14d]\n"
    "                 [-wait SECONDS]       signs manifest.json again with a new \"expires\" and\n"
    "                                           a version one higher, touching no other file\n"
    "                                           (run it from a timer); the manifest must verify\n"
    "                                           with the key as it stands\n"
    "  mkpatch check <root> [-mirror URL]       every file manifest.json names is there (in the\n"
    "                                           folder, or on the mirror) with its size and\n"
    "                                           SHA-256 (and the full client's unpacked size)\n"
    "  -parallel on and any of -connections (default 4, 1 to 8), -range-size (default 8m, 1m to\n"
    "  64m) and -min-size (default 32m, at least 1m) write the manifest's \"parallel\": players\n"
    "  fetch files of -min-size or more in ranges over that many connections, from every mirror\n"
    "  at once; -parallel off removes it; without these options the manifest keeps its setting\n";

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

namespace {

// After a publish, how the manifest stands with its signature, so the owner never has to guess.
void printSigning(const Release& r, const Published& done, std::ostream& out) {
  const std::string root = fs::path(r.root).string();
  if (!done.signedWith.empty()) {
    out << (fs::path(root) / kSignatureName).string() << ": signed with key ID " << done.signedWith
        << "\n";
  } else if (r.signLater) {
    out << (fs::path(root) / "manifest.json").string()
        << ": not signed yet; sign it before you copy it to the server: minisign -S -s "
           "<secret key> -m "
        << (fs::path(root) / "manifest.json").string() << "\n";
  }
}

}  // namespace

base::Status RunPublish(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty() && args[0] == "init") {
    Parsed p = TRY(ParseCommandLine(args, 1, {}));
    if (p.pos.size() != 1) return base::Fail(usage("init needs <root>"));
    TRY(Init(p.pos[0]));
    out << (fs::path(p.pos[0]) / "manifest.json").string() << ": written, with nothing in it\n";
    return {};
  }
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
  if (!args.empty() && args[0] == "resign") {
    Parsed p =
        TRY(ParseCommandLine(args, 1, {"-sign", "-sign-password-file", "-expires", "-wait"}));
    if (p.pos.size() != 1) return base::Fail(usage("resign needs <root>"));
    auto key = OptionText(p, "-sign");
    if (!key) return base::Fail(usage("resign needs -sign SECRET_KEY_FILE"));
    auto secret = TRY(LoadSigningKey(*key, OptionText(p, "-sign-password-file").value_or("")));
    auto lifetime = TRY(ParseLifetime(OptionText(p, "-expires").value_or("14d")));
    std::chrono::seconds wait{0};
    if (auto w = TRY(number(p, "-wait"))) {
      if (*w < 0) return base::Fail(usage("-wait: want a number of seconds, 0 or more"));
      wait = std::chrono::seconds(*w);
    }
    int64_t version = TRY(Resign(p.pos[0], secret, lifetime, wait));
    out << (fs::path(p.pos[0]) / "manifest.json").string() << ": signed again as version "
        << version;
    if (lifetime) {
      out << ", expires "
          << base::FormatRFC3339(base::Time{base::UnixNow() + lifetime->count(), 0, 0, true});
    }
    out << "\n";
    return {};
  }
  if (args.size() < 3)
    return base::Fail(usage("publish needs <root>, then patch, base or launcher"));
  Release r;
  r.root = args[1];
  const std::string& what = args[2];
  std::set<std::string> allowed = {"-file",    "-game-exe", "-client-version",     "-wait",
                                   "-mirrors", "-sign",     "-sign-password-file", "-expires"};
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
  allowed.insert(kParallelOptions.begin(), kParallelOptions.end());
  Parsed p = TRY(
      ParseCommandLine(args, 3, allowed, {"-init", "-dry-run", "-sign-later", "-new-top-level"}));
  if (p.pos.size() != 1) return base::Fail(usage("publish " + what + " needs one source"));
  r.source = p.pos[0];
  r.init = p.flags.contains("-init");
  r.dryRun = p.flags.contains("-dry-run");
  r.signLater = p.flags.contains("-sign-later");
  r.newTopLevel = p.flags.contains("-new-top-level");
  if (auto wait = TRY(number(p, "-wait"))) {
    if (*wait < 0) return base::Fail(usage("-wait: want a number of seconds, 0 or more"));
    r.wait = std::chrono::seconds(*wait);
  }
  r.name = OptionText(p, "-file").value_or("");
  r.gameExe = OptionText(p, "-game-exe");
  r.clientVersion = OptionText(p, "-client-version");
  if (auto list = OptionText(p, "-mirrors")) r.mirrors = TRY(ParseMirrors(*list));
  r.parallel = TRY(ParallelOptions(p));
  // The key is read before any work, so a wrong password costs nothing.
  if (auto key = OptionText(p, "-sign")) {
    r.signingKey = TRY(LoadSigningKey(*key, OptionText(p, "-sign-password-file").value_or("")));
  } else if (OptionText(p, "-sign-password-file")) {
    return base::Fail(usage("-sign-password-file goes with -sign"));
  }
  if (auto e = OptionText(p, "-expires")) {
    if (!r.signingKey) return base::Fail(usage("-expires goes with -sign"));
    r.lifetime = TRY(ParseLifetime(*e));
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
  const std::string manifest = (fs::path(r.root) / "manifest.json").string();
  const std::string file = (fs::path(r.root) / done.file).string();
  const std::string facts = fmt::format("{} bytes, sha256 {}{}", done.size, done.sha256,
                                        done.platform.empty() ? "" : ", for " + done.platform);
  if (r.dryRun) {
    out << "dry run, nothing written:\n"
        << (done.existed ? "  already there: " : "  would write ") << file << ": " << facts << "\n";
    if (done.changes.empty()) out << "  " << manifest << ": no change\n";
    for (const auto& c : done.changes) out << "  " << manifest << ": " << c << "\n";
    return {};
  }
  out << (done.existed ? "already there: " : "wrote ") << file << ": " << facts << "\n"
      << manifest << ": " << what << " published\n";
  printSigning(r, done, out);
  return {};
}

}  // namespace mkpatch
