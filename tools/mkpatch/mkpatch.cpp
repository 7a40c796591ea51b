/*
 * Packs a folder into a GRF or ZIP archive and records archives, launcher builds and client
 * settings in a JSON manifest. Run picks the command, has ParseCommandLine sort the remaining
 * words into a Parsed, turns that into an info struct and calls a Build function, a manifest
 * function or one after the other. The manifest functions check their input, change one part of
 * the loaded JSON in memory and save the whole document at the end, so a refused call leaves the
 * manifest as it was. No state is kept between calls. An archive must be in place before AddPatch
 * or SetBase runs, because both open it to count its files and hash it.
 */
#include "mkpatch.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "base/flags.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "base/time.h"
#include "applier/applier.h"
#include "grf/grf.h"
#include "patcher/download.h"
#include "names.h"
#include "publish.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Gives up an archive that was not closed with zip_close: pending changes are dropped and the
// handle is freed. This makes each early return in BuildZip and SetBase release its handle.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The file-type bits of a Unix mode for a plain file, which ZIP tools store above the
// permissions.
constexpr zip_uint32_t kUnixRegularFile = 0100000;

// Resolves links and ".." in the part of the path that exists and keeps the rest, so it also works
// for an output that has not been written yet. If resolving fails, the path comes back as given
// and comparisons fall back to its plain text.
std::string canonicalOr(const std::string& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p : c.string();
}

// Runs write(tmp) and renames tmp over out; on any failure tmp is removed and out untouched.
base::Status replaceWith(const std::string& out,
                         const std::function<base::Status(const std::string&)>& write) {
  // The temporary name sits beside the output, so the rename stays within one folder. ListFiles
  // leaves out this same suffix; change the two together.
  std::string tmp = out + ".tmp";
  auto st = write(tmp);
  // The rename happens only after write reported success, so write must have closed the file and
  // passed on its errors by then.
  if (st) st = platform::Replace(tmp, out);
  // A failed cleanup is ignored so that the caller sees the first error, the one that explains
  // what went wrong.
  if (!st) (void)platform::RemoveIfExists(tmp);
  return st;
}

std::string nowText() { return base::FormatRFC3339(base::Time{base::UnixNow(), 0, 0, true}); }

// Parsing serves only as a check. The text is returned as it was typed, so the manifest keeps the
// user's own offset and precision.
base::Result<std::string> checkTime(const std::string& t) {
  auto p = base::ParseRFC3339(t);
  if (!p) return base::Fail(base::Wrap(p.error(), "-created " + base::Quote(t)));
  return t;
}

// The existing key that matches exactly or, like the launcher's reader, without regard to case.
std::string keyIn(const OJson& obj, const std::string& key) {
  // An exact match wins over one that differs in case, so with both "ID" and "id" present a lookup
  // of "id" finds the second.
  if (obj.contains(key)) return key;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualsIgnoreCase(k, key)) return k;
  }
  // With no match the asked-for key is returned, so obj[keyIn(obj, key)] either updates the
  // existing member or creates a new one. Code that only reads must still test that the key is
  // there.
  return key;
}

base::Status saveManifest(const std::string& path, const OJson& j) {
  return platform::WriteFileAtomic(path, j.dump(2) + "\n", ".tmp");
}

// The name under which a file inside the manifest's folder (+ sub) is published.
base::Result<std::string> publishedName(const std::string& manifest, const std::string& file,
                                        const std::string& sub) {
  fs::path dir = fs::path(manifest).parent_path();
  // A bare "manifest.json" has an empty parent path, which stands for the current folder.
  if (dir.empty()) dir = ".";
  std::string base = canonicalOr((dir / sub).string());
  std::string full = canonicalOr(file);
  // The slash belongs to the test: with base "/srv/files", the file "/srv/files2/a.grf" must not
  // pass. Both sides are canonical, so a link or ".." that leads out of the folder is refused as
  // well.
  if (!base::HasPrefix(full, base + "/")) {
    return base::Failf("{}: a published file must lie in {}", file, base::Quote(base + "/"));
  }
  // Drops the base and its slash: "/srv/files/sub/a.grf" under "/srv/files" is published as
  // "sub/a.grf".
  return full.substr(base.size() + 1);
}

// What the manifest states about a file so that a download can be checked. Both values are read
// from disk and not taken from the command line.
struct FileFacts {
  std::string sha256;
  int64_t size = 0;
};

base::Result<FileFacts> facts(const std::string& path) {
  FileFacts f;
  f.sha256 = TRY(HashFile(path));
  std::error_code ec;
  f.size = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) return base::Fail(platform::FsError("stat", path, ec));
  return f;
}

// An unset option leaves the member untouched, while an empty text counts as a value: -notes ""
// overwrites old notes with nothing.
template <class T>
void setIf(OJson& obj, const std::string& key, const std::optional<T>& v) {
  if (v) obj[keyIn(obj, key)] = *v;
}

// Puts key first-come in obj (keeping an existing key's spelling and place).
template <class T>
void put(OJson& obj, const std::string& key, const T& v) {
  obj[keyIn(obj, key)] = v;
}

// The game executable a manifest names, by the launchers' reading of its key.
std::string gameExeOf(const OJson& m) {
  auto it = m.find(keyIn(m, "game_exe"));
  // A missing key and a value that is not a string both give "", which the name checks receive as
  // the game executable's name.
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<OJson> loadManifest(const std::string& path) {
  if (!platform::Exists(path)) return OJson{{"version", 1}, {"patches", OJson::array()}};
  std::string text = TRY(platform::ReadFile(path));
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an ordinary error.
  OJson j = OJson::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Failf("{}: not valid JSON", path);
  // The manifest functions index the result by key, which needs an object; a valid document such
  // as a bare list is refused here.
  if (!j.is_object()) return base::Failf("{}: not a JSON object", path);
  return j;
}

base::Result<std::vector<std::string>> ListFiles(const std::string& folder,
                                                 const std::string& skip) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return base::Failf("{}: not a folder", folder);
  // Both sides of the later comparison are made canonical, so the output is recognised even when
  // it is given as a relative path or through a link.
  std::string skipCanon = skip.empty() ? "" : canonicalOr(skip);
  std::vector<std::string> out;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return base::Fail(platform::FsError("read", folder, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(platform::FsError("read", folder, ec));
    const fs::path& p = it->path();
    if (it->is_directory(ec)) {
      // is_directory follows links, so a link to a folder arrives here, but the iterator does not
      // descend into it. Without this error its contents would be missing from the archive with no
      // sign of it.
      if (it->is_symlink(ec)) return base::Failf("{}: links to folders are not packed", p.string());
      continue;
    }
    // This test follows links too: a link to a plain file is packed with its target's content,
    // while a dangling link, a socket or a device stops the build.
    if (!it->is_regular_file(ec)) return base::Failf("{}: not a regular file", p.string());
    // Leaves out the previous output and also its ".tmp", which an interrupted run may have left
    // behind.
    if (!skipCanon.empty() &&
        (canonicalOr(p.string()) == skipCanon || canonicalOr(p.string()) == skipCanon + ".tmp")) {
      continue;
    }
    out.push_back(p.lexically_relative(folder).generic_string());
  }
  // Directory order depends on the file system. Sorting gives the archive the same entry order on
  // each run over the same files.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<int64_t> BuildGRF(const std::string& folder, const std::string& out) {
  auto files = TRY(ListFiles(folder, out));
  TRY(CheckArchiveNames(files, applier::Change::kPatchFile, folder));
  // The launcher matches archive names without regard to case; two such files would
  // silently lose one of them.
  std::map<std::string, std::string> keys;
  for (const auto& f : files) {
    // emplace keeps the first file under a key and reports the second as not fresh, so the message
    // can name both, as with "data/A.txt" and "data/a.txt".
    auto [it, fresh] = keys.emplace(grf::Key(f), f);
    if (!fresh) return base::Failf("{} and {} are the same name in a GRF archive", it->second, f);
  }
  TRY(replaceWith(out, [&](const std::string& tmp) -> base::Status {
    platform::File fd = TRY(platform::Open(tmp, platform::Mode::kCreate));
    grf::Writer w = TRY(grf::NewWriter(fd));
    for (const auto& f : files) {
      std::string content = TRY(platform::ReadFile((fs::path(folder) / f).string()));
      // GRF entries use backslashes, so "data/a.txt" is stored as "data\a.txt". Each file is read
      // into memory whole before it is added.
      TRY_WRAP(w.Add(base::ReplaceAll(f, "/", "\\"), content), f);
    }
    // The order matters: the writer finishes the archive, Sync pushes it to disk, and only then is
    // the file closed. An error in any of the three keeps replaceWith from renaming the result
    // into place.
    TRY(w.Close());
    TRY(fd.Sync());
    return fd.Close();
  }));
  return static_cast<int64_t>(files.size());
}

base::Result<int64_t> BuildZip(const std::string& folder, const std::string& out) {
  auto files = TRY(ListFiles(folder, out));
  // libzip does not write an archive without entries, so closing one would leave no temporary file
  // to rename. The empty case is refused here with a clear message.
  if (files.empty()) return base::Failf("{}: no files to pack", folder);
  TRY(CheckArchiveNames(files, applier::Change::kFullClient, folder));
  TRY(replaceWith(out, [&](const std::string& tmp) -> base::Status {
    int zerr = 0;
    // ZIP_TRUNCATE discards whatever a leftover temporary file holds, so old entries cannot end up
    // in the new archive.
    ZipPtr z(zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
    if (!z) {
      // Without a handle there is nothing for zip_strerror to ask, so the text is built from the
      // bare error code and copied before zip_error_fini frees it.
      zip_error_t e;
      zip_error_init_with_code(&e, zerr);
      std::string msg = zip_error_strerror(&e);
      zip_error_fini(&e);
      return base::Failf("create {}: {}", tmp, msg);
    }
    // The message is formatted while the archive is still open. The handle that owns the error
    // text is discarded only when the caller returns.
    auto zipFail = [&](const std::string& what) {
      return base::Failf("{}: {}", what, zip_strerror(z.get()));
    };
    std::set<std::string> dirs;
    for (const auto& f : files) {
      // Folders get entries of their own, as ZIP tools write them.
      for (auto slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
        std::string d = f.substr(0, slash + 1);
        // For "a/b/c.txt" this adds "a/" and then "a/b/". The set skips folders already added,
        // since libzip refuses a second entry of the same name. A folder with no files below it
        // gets no entry, because folders are derived from the file names.
        if (dirs.insert(d).second && zip_dir_add(z.get(), d.c_str(), ZIP_FL_ENC_UTF_8) < 0)
          return zipFail(d);
      }
      std::string path = (fs::path(folder) / f).string();
      // Only the path is recorded here. The content is read at zip_close, so the source files must
      // stay unchanged until then.
      zip_source_t* src = zip_source_file(z.get(), path.c_str(), 0, 0);
      if (src == nullptr) return zipFail(path);
      zip_int64_t idx = zip_file_add(z.get(), f.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        // zip_file_add takes over the source only when it succeeds; after a failure it still
        // belongs to this code.
        zip_source_free(src);
        return zipFail(f);
      }
      // Unix modes as ZIP tools store them, so that the game keeps its execute bit on a
      // player's Linux machine.
      if (auto info = platform::Stat(path); info && info->kind == platform::FileInfo::kFile) {
        const zip_uint32_t mode = kUnixRegularFile | (info->executable ? 0755 : 0644);
        // The Unix mode fills the upper 16 bits of the attributes: an executable has mode 0100755,
        // or 0x81ED, stored as 0x81ED0000.
        zip_file_set_external_attributes(z.get(), zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
      }
    }
    // zip_close reads and compresses the sources now; its failure discards the archive.
    if (zip_close(z.get()) != 0) return zipFail("write " + tmp);
    (void)z.release();
    // A successful zip_close has already freed the handle, so it is released to keep ZipCloser
    // from freeing it again. After a failed close the handle is still valid and ZipCloser discards
    // it.
    return {};
  }));
  return static_cast<int64_t>(files.size());
}

base::Result<std::string> HashFile(const std::string& path) {
  return patcher::hashFile(path, nullptr);
}

base::Result<std::vector<base::RelPath>> Deletions(const std::vector<std::string>& names,
                                                   std::string_view gameExe) {
  std::vector<base::RelPath> out;
  for (const auto& name : names) {
    auto rel = base::RelPath::Parse(name);
    if (!rel) return base::Failf("unsafe deletion path {}", base::Quote(name));
    // Paths that isData accepts skip the kept-file rule, since they are removed inside the patch
    // archive and not from the player's folder. The first refused name fails the whole list.
    if (std::string why; !applier::isData(rel->str()) &&
                         KeptByPlayers(*rel, applier::Change::kDeletion, gameExe, &why)) {
      return base::Failf("-delete {}: {}, which players' launchers never delete", base::Quote(name),
                         why);
    }
    out.push_back(*std::move(rel));
  }
  return out;
}

base::Status AddPatch(const std::string& manifest, const std::string& file, const PatchInfo& info) {
  if (info.id <= 0) return base::Fail("a patch needs an id above 0");
  std::string published = TRY(publishedName(manifest, file, "files"));
  OJson m = TRY(loadManifest(manifest));
  const std::string gameExe = gameExeOf(m);
  TRY(CheckDownloadName(published, gameExe));
  auto archive = grf::Open(file);
  // Opening the archive proves that it is a GRF file and gives the entry count. A file made by
  // another tool passes through the same checks as one from BuildGRF.
  if (!archive) return base::Fail(base::Wrap(archive.error(), file + ": not a GRF patch"));
  auto files = static_cast<int64_t>(archive->Entries().size());
  (void)archive->Close();
  TRY(CheckGRFNames(file, file));
  FileFacts f = TRY(facts(file));
  std::vector<std::string> deletes;
  if (info.deletes) {
    for (const auto& d : TRY(Deletions(*info.deletes, gameExe))) deletes.push_back(d.str());
  }
  std::string created = info.created ? TRY(checkTime(*info.created)) : nowText();

  OJson& patches = m[keyIn(m, "patches")];
  // A missing key was just created as null by the lookup above, so a new list and an explicit null
  // are handled alike. Any other type is an error, so that unknown data is not overwritten.
  if (patches.is_null()) patches = OJson::array();
  if (!patches.is_array()) return base::Failf("{}: \"patches\" is not a list", manifest);
  OJson* entry = nullptr;
  for (auto& p : patches) {
    if (!p.is_object()) continue;
    auto k = keyIn(p, "id");
    // The search does not stop at the first match: if an id occurs twice, the last entry is the
    // one updated. An id stored as text, such as "7", does not equal the number 7.
    if (p.contains(k) && p[k] == info.id) entry = &p;
  }
  if (entry == nullptr) {
    patches.push_back(
        OJson{{"id", info.id}, {"name", fmt::format("Patch {}", info.id)}, {"notes", ""}});
    // The pointer is taken after push_back because growing the list can move its elements.
    entry = &patches.back();
  }
  OJson& e = *entry;
  setIf(e, "name", info.name);
  setIf(e, "notes", info.notes);
  setIf(e, "name_ar", info.nameAr);
  setIf(e, "notes_ar", info.notesAr);
  put(e, "file", published);
  put(e, "sha256", f.sha256);
  put(e, "size", f.size);
  put(e, "files", files);
  // Given deletions replace the old list and are not merged with it. Without -delete an existing
  // list stays, and a new entry gets an empty one.
  if (info.deletes || !e.contains(keyIn(e, "deletes"))) put(e, "deletes", deletes);
  put(e, "created", created);
  return saveManifest(manifest, m);
}

base::Status SetBase(const std::string& manifest, const std::string& file, const BaseInfo& info) {
  std::string published = TRY(publishedName(manifest, file, "files"));
  // This load only supplies the game executable's name for the check. The manifest is loaded again
  // for the edit, once the archive has been read and hashed.
  TRY(CheckDownloadName(published, gameExeOf(TRY(loadManifest(manifest)))));
  int zerr = 0;
  ZipPtr z(zip_open(file.c_str(), ZIP_RDONLY, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::Failf("{}: not a ZIP archive ({})", file, why);
  }
  int64_t files = 0, unpacked = 0;
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0)
      return base::Failf("{}: {}", file, zip_strerror(z.get()));
    std::string name = st.name ? st.name : "";
    // Names ending in "/" are folder entries. Skipping them makes the count agree with the one
    // BuildZip returns, which also covers files only.
    if (name.empty() || name.back() == '/') continue;
    names.push_back(name);
    files++;
    unpacked += int64_t(st.size);
  }
  z.reset();
  TRY(CheckArchiveNames(names, applier::Change::kFullClient, file));
  FileFacts f = TRY(facts(file));
  std::string created = info.created ? TRY(checkTime(*info.created)) : nowText();
  if ((info.through && *info.through < 0) || (info.revision && *info.revision < 0)) {
    return base::Fail("-through and -revision cannot be negative");
  }

  OJson m = TRY(loadManifest(manifest));
  OJson& b = m[keyIn(m, "base")];
  // An absent or unusable base becomes an empty object. An existing one is edited in place, so
  // members not set below survive, as do revision and through when they are not given.
  if (!b.is_object()) b = OJson::object();
  put(b, "file", published);
  put(b, "sha256", f.sha256);
  put(b, "size", f.size);
  put(b, "unpacked", unpacked);
  put(b, "files", files);
  put(b, "created", created);
  setIf(b, "revision", info.revision);
  setIf(b, "through", info.through);
  return saveManifest(manifest, m);
}

base::Status SetClient(const std::string& manifest, const ClientInfo& info) {
  if (info.gameExe) TRY(CheckGameExeName(*info.gameExe));
  OJson m = TRY(loadManifest(manifest));
  setIf(m, "version", info.version);
  setIf(m, "game_exe", info.gameExe);
  setIf(m, "client_version", info.clientVersion);
  return saveManifest(manifest, m);
}

base::Status SetLauncher(const std::string& manifest, const std::string& file,
                         const std::string& version) {
  // Run passes an empty text when -version was left out, so this test also catches the missing
  // option.
  if (version.empty()) return base::Fail("a launcher build needs -version");
  // The "." makes the manifest's own folder the base, so a build may lie outside files/ and is
  // published as, say, "launcher/setup.exe".
  std::string published = TRY(publishedName(manifest, file, "."));
  FileFacts f = TRY(facts(file));
  OJson m = TRY(loadManifest(manifest));
  OJson& l = m[keyIn(m, "launcher")];
  if (!l.is_object()) l = OJson::object();
  put(l, "file", published);
  put(l, "version", version);
  put(l, "sha256", f.sha256);
  put(l, "size", f.size);
  return saveManifest(manifest, m);
}

const char kUsage[] =
    "usage:\n"
    "  mkpatch grf <folder> <out.grf>           GRF archive (version 0x200) of every file in "
    "folder\n"
    "  mkpatch zip <folder> <out.zip>           full-client ZIP of folder\n"
    "  mkpatch manifest <manifest.json> patch -id N -file <root>/files/<name>.grf [entry options]\n"
    "  mkpatch manifest <manifest.json> base -file <root>/files/<name>.zip [-through N] [-revision "
    "N] [-created T]\n"
    "  mkpatch manifest <manifest.json> client [-game-exe NAME] [-client-version TEXT] [-version "
    "N]\n"
    "  mkpatch manifest <manifest.json> launcher -file <root>/<path> -version X.Y.Z\n"
    "  mkpatch patch <root> <folder> -id N [-file NAME] [entry options]\n"
    "                                           GRF of folder as <root>/files/NAME (default "
    "pNNNN.grf)\n"
    "                                           and its entry in <root>/manifest.json\n"
    "  mkpatch base <root> <folder> [-file NAME] [-through N] [-revision N] [-created T]\n"
    "                                           ZIP of folder as <root>/files/NAME (default "
    "client.zip)\n"
    "                                           and the base entry in <root>/manifest.json\n"
    "\n"
    "entry options: -name TEXT -notes TEXT -name-ar TEXT -notes-ar TEXT -created RFC3339\n"
    "               -delete PATH (repeatable: client paths the patch removes; data/... inside\n"
    "               the patch archive)\n"
    "Sizes, SHA-256 and file counts are computed from the files. Updating an existing entry\n"
    "keeps the values of options that are not given.\n";

base::Result<Parsed> ParseCommandLine(const std::vector<std::string>& args, size_t from,
                                      const std::set<std::string>& allowed,
                                      const std::set<std::string>& flags) {
  Parsed p;
  // std::map keeps the switches' addresses fixed while the parser holds them.
  std::map<std::string, bool> switches;
  base::Flags fl;
  for (const auto& name : allowed) {
    // The parser wants names without the dash, while Parsed keeps them with it, as in opt["-id"].
    // Each handler holds its own copy of the name. A repeated option overwrites its earlier value,
    // except -delete, which collects them.
    fl.Func(name.substr(1), [&p, name](const std::string& v) -> base::Status {
      if (name == "-delete") {
        p.deletes.push_back(v);
        p.hasDeletes = true;
      } else {
        p.opt[name] = v;
      }
      return {};
    });
  }
  for (const auto& name : flags) fl.Bool(name.substr(1), &switches[name]);

  // The launcher's grammar, with one difference: positional words and options may come in any
  // order ("patch <root> <folder> -id 3" as well as "patch -id 3 <root> <folder>").
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  while (!rest.empty()) {
    // A lone "-" is too short to be an option and counts as positional.
    auto first = std::ranges::find_if(
        rest, [](const std::string& w) { return w.size() >= 2 && w[0] == '-'; });
    // Each round moves the words before the next option to pos and lets the parser take options
    // until it meets a positional word. For "root -id 3 folder" the first round stores root and
    // parses -id 3, and the second stores folder.
    p.pos.insert(p.pos.end(), rest.begin(), first);
    if (first == rest.end()) break;
    std::vector<std::string> words(first, rest.end());
    auto after = fl.Parse(words);
    if (!after) {
      // A help option after a command is reported as an unknown one, so it ends as a usage error;
      // help is a command of its own in Run.
      std::string why = base::Is(after.error(), base::ErrHelp)
                            ? "unknown option " + base::Quote(*first)
                            : after.error().Message();
      return base::Fail(base::Error(why, ErrUsage));
    }
    // The parser stops after a "--" as well: what follows is positional, whatever it looks like.
    size_t used = words.size() - after->size();
    if (used > 0 && words[used - 1] == "--") {
      p.pos.insert(p.pos.end(), after->begin(), after->end());
      break;
    }
    rest = std::move(*after);
  }
  for (const auto& [name, on] : switches) {
    if (on) p.flags.insert(name);
  }
  return p;
}

std::optional<std::string> OptionText(const Parsed& p, const std::string& name) {
  auto it = p.opt.find(name);
  if (it == p.opt.end()) return std::nullopt;
  return it->second;
}

namespace {

// The ErrUsage mark makes main print the usage text and exit with 2; other errors exit with 1.
base::Error usage(const std::string& msg) { return base::Error(msg, ErrUsage); }

// The option must be present, since at() throws for a missing key. Callers test for it first.
base::Result<int64_t> integer(const Parsed& p, const std::string& name) {
  long long n = 0;
  if (!base::ParseInt64(p.opt.at(name), n))
    return base::Fail(usage(name + ": not a whole number: " + base::Quote(p.opt.at(name))));
  return n;
}

// Keeps two cases apart: an option that was not given is an empty optional, while one that is not
// a whole number is an error.
base::Result<std::optional<int64_t>> optInt(const Parsed& p, const std::string& name) {
  if (!p.opt.contains(name)) return std::optional<int64_t>();
  return std::optional<int64_t>(TRY(integer(p, name)));
}

base::Result<PatchInfo> patchInfo(const Parsed& p) {
  PatchInfo info;
  if (!p.opt.contains("-id")) return base::Fail(usage("a patch needs -id"));
  info.id = TRY(integer(p, "-id"));
  info.name = OptionText(p, "-name");
  info.notes = OptionText(p, "-notes");
  info.nameAr = OptionText(p, "-name-ar");
  info.notesAr = OptionText(p, "-notes-ar");
  info.created = OptionText(p, "-created");
  // Left unset when no -delete was given, which tells AddPatch to keep the list an existing entry
  // has.
  if (p.hasDeletes) info.deletes = p.deletes;
  return info;
}

base::Result<BaseInfo> baseInfo(const Parsed& p) {
  BaseInfo info;
  info.through = TRY(optInt(p, "-through"));
  info.revision = TRY(optInt(p, "-revision"));
  info.created = OptionText(p, "-created");
  return info;
}

const std::set<std::string> kPatchOpts = {"-id",      "-file",     "-name",   "-notes",
                                          "-name-ar", "-notes-ar", "-delete", "-created"};
const std::set<std::string> kBaseOpts = {"-file", "-through", "-revision", "-created"};

// Checks what AddPatch and SetBase would refuse, before an archive is built for them.
base::Status precheck(const PatchInfo* patch, const BaseInfo* b, const std::string& name,
                      const std::string& gameExe) {
  // A wrong name is a usage error here, because it comes straight from -file or from the default
  // built in Run.
  auto unsafe = [&] {
    return base::Fail(usage("-file " + base::Quote(name) + ": want a plain name under files/"));
  };
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return unsafe();
  for (const auto& part : base::Split(name, '/')) {
    // Split yields an empty part for "a//b" and for a trailing slash. Refusing ".." keeps the
    // archive from being written outside files/, while "sub/a.grf" is accepted.
    if (part.empty() || part == "." || part == "..") return unsafe();
  }
  TRY(CheckDownloadName(name, gameExe));
  if (patch) {
    if (patch->id <= 0) return base::Fail("a patch needs an id above 0");
    // The cleaned paths are dropped, as only the error matters here; AddPatch works them out again
    // for the entry.
    if (patch->deletes) (void)TRY(Deletions(*patch->deletes, gameExe));
    if (patch->created) TRY(checkTime(*patch->created));
  }
  if (b) {
    if (b->created) TRY(checkTime(*b->created));
    if ((b->through && *b->through < 0) || (b->revision && *b->revision < 0)) {
      return base::Fail("-through and -revision cannot be negative");
    }
  }
  return {};
}

base::Status wantPositional(const Parsed& p, size_t n, const std::string& what) {
  if (p.pos.size() != n) return base::Fail(usage(what));
  return {};
}

std::string describe(const std::string& path) {
  // Reads the finished file again, so the printed sum describes what is on disk. If that fails the
  // text is empty and the command still succeeds, since the file was already written.
  auto f = facts(path);
  return f ? fmt::format("{} bytes, sha256 {}", f->size, f->sha256) : std::string();
}

}  // namespace

base::Status Run(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return base::Fail(usage("missing command"));
  const std::string& cmd = args[0];
  // These commands get the full argument list, command word included, and do their own parsing.
  if (cmd == "publish" || cmd == "check" || cmd == "init" || cmd == "resign")
    return RunPublish(args, out);
  if (cmd == "grf" || cmd == "zip") {
    Parsed p = TRY(ParseCommandLine(args, 1, {}));
    TRY(wantPositional(p, 2, cmd + " needs <folder> and <out>"));
    int64_t n =
        cmd == "grf" ? TRY(BuildGRF(p.pos[0], p.pos[1])) : TRY(BuildZip(p.pos[0], p.pos[1]));
    out << "wrote " << p.pos[1] << ": " << n << " files, " << describe(p.pos[1]) << "\n";
    return {};
  }
  if (cmd == "manifest") {
    if (args.size() < 3)
      return base::Fail(
          usage("manifest needs <manifest.json> and patch, base, client or launcher"));
    const std::string& manifest = args[1];
    const std::string& what = args[2];
    if (what == "patch") {
      // Parsing starts at 3, after "manifest", the path and the part name. This form registers an
      // archive that already exists and builds nothing.
      Parsed p = TRY(ParseCommandLine(args, 3, kPatchOpts));
      TRY(wantPositional(p, 0, "manifest patch takes options only"));
      if (!p.opt.contains("-file")) return base::Fail(usage("a patch needs -file"));
      PatchInfo info = TRY(patchInfo(p));
      TRY(AddPatch(manifest, p.opt["-file"], info));
      out << manifest << ": patch " << info.id << " published\n";
    } else if (what == "base") {
      Parsed p = TRY(ParseCommandLine(args, 3, kBaseOpts));
      TRY(wantPositional(p, 0, "manifest base takes options only"));
      if (!p.opt.contains("-file")) return base::Fail(usage("a base needs -file"));
      TRY(SetBase(manifest, p.opt["-file"], TRY(baseInfo(p))));
      out << manifest << ": full client published\n";
    } else if (what == "client") {
      Parsed p = TRY(ParseCommandLine(args, 3, {"-game-exe", "-client-version", "-version"}));
      TRY(wantPositional(p, 0, "manifest client takes options only"));
      ClientInfo info;
      info.gameExe = OptionText(p, "-game-exe");
      info.clientVersion = OptionText(p, "-client-version");
      info.version = TRY(optInt(p, "-version"));
      TRY(SetClient(manifest, info));
      out << manifest << ": updated\n";
    } else if (what == "launcher") {
      Parsed p = TRY(ParseCommandLine(args, 3, {"-file", "-version"}));
      TRY(wantPositional(p, 0, "manifest launcher takes options only"));
      if (!p.opt.contains("-file")) return base::Fail(usage("a launcher build needs -file"));
      TRY(SetLauncher(manifest, p.opt["-file"], p.opt["-version"]));
      out << manifest << ": launcher " << p.opt["-version"] << " published\n";
    } else {
      return base::Fail(usage("unknown manifest part " + base::Quote(what)));
    }
    return {};
  }
  if (cmd == "patch" || cmd == "base") {
    Parsed p = TRY(ParseCommandLine(args, 1, cmd == "patch" ? kPatchOpts : kBaseOpts));
    TRY(wantPositional(p, 2, cmd + " needs <root> and <folder>"));
    fs::path root = p.pos[0];
    std::string manifest = (root / "manifest.json").string();
    // The folder must exist before the build, which creates its temporary file inside it.
    TRY(platform::MakeDirs((root / "files").string()));
    if (cmd == "patch") {
      PatchInfo info = TRY(patchInfo(p));
      std::string name =
          p.opt.contains("-file") ? p.opt["-file"] : fmt::format("p{:04}.grf", info.id);
      // Loading the manifest here also stops the command on broken JSON before time is spent on
      // packing, and before an archive of the same name is replaced.
      TRY(precheck(&info, nullptr, name, gameExeOf(TRY(loadManifest(manifest)))));
      std::string file = (root / "files" / name).string();
      int64_t n = TRY(BuildGRF(p.pos[1], file));
      // The entry is written last, so the manifest does not name a new archive before it is in
      // place. If this step fails, the built archive stays in files/.
      TRY(AddPatch(manifest, file, info));
      out << "wrote " << file << ": " << n << " files, " << describe(file) << "\n"
          << manifest << ": patch " << info.id << " published\n";
    } else {
      BaseInfo info = TRY(baseInfo(p));
      std::string name = p.opt.contains("-file") ? p.opt["-file"] : "client.zip";
      TRY(precheck(nullptr, &info, name, gameExeOf(TRY(loadManifest(manifest)))));
      std::string file = (root / "files" / name).string();
      int64_t n = TRY(BuildZip(p.pos[1], file));
      TRY(SetBase(manifest, file, info));
      out << "wrote " << file << ": " << n << " files, " << describe(file) << "\n"
          << manifest << ": full client published\n";
    }
    return {};
  }
  // Help that was asked for goes to the normal output and counts as success, unlike the usage text
  // that main prints after an error.
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    out << kUsage << kPublishUsage;
    return {};
  }
  return base::Fail(usage("unknown command " + base::Quote(cmd)));
}

}  // namespace mkpatch
