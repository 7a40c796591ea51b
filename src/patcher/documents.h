// The patch server's JSON documents, manifest.json, news.json and status.json: their records
// and the requests for them.
//
// The records are plain values. FromJSON reads them by the shared decoding rules of base/json.h
// (keys exact or case-insensitive, null or missing leaves the zero value, a wrong type fails the
// whole document, RFC 3339 times); ToJSON writes them back with the same keys for the page,
// leaving out the keys that are "omitted when empty".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/relpath.h"
#include "base/time.h"
#include "patcher/client.h"

namespace patcher {

// The names the launcher writes or deletes in the client folder (a Base's or Patch's File, a
// patch's Deletes, the game's executable) are checked by the one name rule as the manifest is
// decoded, so a record only ever holds a name inside the folder and nothing after the decoding
// parses one again. A name the rule refuses fails the whole manifest; an empty or missing one is
// no name.

// The full client: one ZIP archive of the whole client folder.
struct Base {
  // under "files/" on the server; also the local name and the state's "base"
  std::optional<base::RelPath> File;
  std::string SHA256;
  int64_t Size = 0;
  int64_t Unpacked = 0;
  int Files = 0;
  base::Time Created;
  int Revision = 0;
  int Through = 0;  // highest patch number the full client already contains

  friend bool operator==(const Base&, const Base&) = default;
};

// One incremental patch (a GRF archive).
struct Patch {
  int ID = 0;
  std::string Name;
  std::string Notes;
  std::string NameAr;
  std::string NotesAr;
  std::optional<base::RelPath> File;
  std::string SHA256;
  int64_t Size = 0;
  int Files = 0;
  std::vector<base::RelPath> Deletes;
  base::Time Created;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// The newest launcher build. An empty File means no update is offered.
struct Launcher {
  std::string File;  // relative to the server's base URL, no "files/" prefix
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;

  friend bool operator==(const Launcher&, const Launcher&) = default;
};

// How the owner wants large files fetched: in ranges over several connections at once, spread
// over the mirrors and the patch server. Absent from the manifest, every file comes over one
// connection from one source at a time. Decoding clamps each field to the bounds below, so a
// manifest can ask for little or much but never for something the launcher will not do.
struct Parallel {
  static constexpr int kMinConnections = 1, kMaxConnections = 8;
  static constexpr int64_t kMinRange = int64_t{1} << 20, kMaxRange = int64_t{64} << 20;
  static constexpr int64_t kMinMinSize = int64_t{1} << 20;

  int Connections = 4;                   // at once, for one file
  int64_t RangeSize = int64_t{8} << 20;  // bytes asked for in one request
  int64_t MinSize = int64_t{32} << 20;   // files of at least this size (the manifest's) go ranged

  friend bool operator==(const Parallel&, const Parallel&) = default;
};

struct Manifest {
  int Version = 0;
  std::optional<base::RelPath> GameExe;
  std::optional<patcher::Base> Base;
  std::vector<patcher::Patch> Patches;  // in the server's order, never sorted
  std::string Client;                   // the game client's version label
  std::optional<patcher::Launcher> Launcher;
  // Base URLs holding copies of files/ and the launcher build; Sources leaves out bad ones.
  std::vector<std::string> Mirrors;
  // Builds for other platforms, by platform key ("linux-x64"); Launcher is the Windows build.
  std::map<std::string, patcher::Launcher> Launchers;
  // When the owner's signature over this manifest stops vouching for it; zero: never. Only a
  // signed manifest is held to it.
  base::Time Expires;
  // Present (even as {}) switches ranged downloads on.
  std::optional<patcher::Parallel> Parallel;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct News {
  int ID = 0;
  std::string Title;
  std::string Body;
  std::string TitleAr;
  std::string BodyAr;
  base::Time Date;

  friend bool operator==(const News&, const News&) = default;
};

struct Status {
  bool Online = false;
  std::string State;  // "up", "partial" or "down"; empty: derive from Online
  std::vector<std::string> Down;
  int Players = 0;
  std::string Name;

  friend bool operator==(const Status&, const Status&) = default;
};

// The text of a checked name; empty for none.
std::string NameText(const std::optional<base::RelPath>& name);

base::Status FromJSON(const base::Json& j, Base& out);
base::Status FromJSON(const base::Json& j, Patch& out);
base::Status FromJSON(const base::Json& j, Launcher& out);
base::Status FromJSON(const base::Json& j, Parallel& out);
base::Status FromJSON(const base::Json& j, Manifest& out);
base::Status FromJSON(const base::Json& j, News& out);
base::Status FromJSON(const base::Json& j, Status& out);

base::Json ToJSON(const Base& v);
base::Json ToJSON(const Patch& v);
// The same object with its keys in the record's order, for what the page is sent.
nlohmann::ordered_json ToOrderedJSON(const Patch& v);
base::Json ToJSON(const Launcher& v);
base::Json ToJSON(const Parallel& v);
base::Json ToJSON(const Manifest& v);
base::Json ToJSON(const News& v);
base::Json ToJSON(const std::vector<News>& v);
base::Json ToJSON(const Status& v);

// Requests to the patch server for its documents. Each takes the caller's scope and bounds
// itself in time (30 s for the manifest, 15 s for the news, 10 s for the status, unless
// Config::DocumentLimit says otherwise) and in size; any number may run at once.
base::Result<Manifest> FetchManifest(const Client& c, const base::Context& ctx);
base::Result<std::vector<News>> FetchNews(const Client& c, const base::Context& ctx);
base::Result<Status> FetchStatus(const Client& c, const base::Context& ctx);

}  // namespace patcher
