// mkpatch: builds what the patch server publishes. A GRF patch or a full-client ZIP from a
// folder, and the matching entries of manifest.json. Every output is written under a
// temporary name and renamed into place, so a failure leaves no half-written file behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/relpath.h"

namespace mkpatch {

// Regular files under folder as relative paths with "/" separators, sorted byte by byte.
// skip (a path, possibly inside folder) is left out, so that an output inside the folder
// is never packed into itself.
base::Result<std::vector<std::string>> ListFiles(const std::string& folder,
                                                 const std::string& skip = "");

// Writes a version 0x200 GRF archive of every file under folder to out; returns the count.
base::Result<int64_t> BuildGRF(const std::string& folder, const std::string& out);
// Writes a ZIP archive of every file (and folder) under folder to out; returns the file count.
base::Result<int64_t> BuildZip(const std::string& folder, const std::string& out);

// Lower-case hexadecimal SHA-256 of a file: the launcher's own, so every sum published is one
// the launcher computes the same way.
base::Result<std::string> HashFile(const std::string& path);

// The launcher refuses a whole patch when one deletion is unsafe, so names are checked here,
// by the launcher's own rule, and given back in its cleaned form. A deletion of a file the
// launchers keep (the game executable, gameExe or their default, an archive, DATA.INI, their
// own files) is refused too: they would leave it as it is.
base::Result<std::vector<base::RelPath>> Deletions(const std::vector<std::string>& names,
                                                   std::string_view gameExe = "");

// Options of the manifest entries. A value left unset keeps what an existing entry holds.
struct PatchInfo {
  int64_t id = 0;
  std::optional<std::string> name, notes, nameAr, notesAr, created;
  std::optional<std::vector<std::string>> deletes;
};
struct BaseInfo {
  std::optional<int64_t> through, revision;
  std::optional<std::string> created;
};
struct ClientInfo {
  std::optional<std::string> gameExe, clientVersion;
  std::optional<int64_t> version;
};

// Each adds or updates one part of manifest.json (created when missing). The published file
// of a patch or base must lie under the manifest's folder + "files/"; a launcher build
// anywhere under the manifest's folder.
base::Status AddPatch(const std::string& manifest, const std::string& file, const PatchInfo& info);
base::Status SetBase(const std::string& manifest, const std::string& file, const BaseInfo& info);
base::Status SetClient(const std::string& manifest, const ClientInfo& info);
base::Status SetLauncher(const std::string& manifest, const std::string& file,
                         const std::string& version);

// The command line (argv without the program name); output lines go to out. Usage errors
// carry ErrUsage.
inline constexpr base::ErrorId ErrUsage{"usage"};

// A command line after its command words, in the launcher's option grammar (base::Flags):
// positional arguments, options with their values ("-name TEXT", "-name=TEXT", "--name TEXT"),
// the repeatable "-delete", and switches without a value (those in flags). An option in
// neither set, or one without its value, is a usage error.
struct Parsed {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  std::set<std::string> flags;
  std::vector<std::string> deletes;
  bool hasDeletes = false;
};
base::Result<Parsed> ParseCommandLine(const std::vector<std::string>& args, size_t from,
                                      const std::set<std::string>& allowed,
                                      const std::set<std::string>& flags = {});
// An option's value, when it was given.
std::optional<std::string> OptionText(const Parsed& p, const std::string& name);
base::Status Run(const std::vector<std::string>& args, std::ostream& out);
// The manifest at path; a missing file reads as an empty one (version 1, no patches).
base::Result<nlohmann::ordered_json> loadManifest(const std::string& path);
extern const char kUsage[];

}  // namespace mkpatch
