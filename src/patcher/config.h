// The patch engine's settings: the Config record, the settings file in the client folder that
// feeds it, and the names of the launcher's files there.
//
// LoadConfig runs once at start-up; SetINIValue only on the window's thread. Nothing else
// writes the settings file, so neither takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "minisig/minisig.h"
#include "platform/platform.h"

namespace patcher {

struct Config {
  std::string Dir;     // the client folder
  std::string Server;  // patch server base URL, ends in "/"
  std::string Exe;     // game executable relative to Dir
  std::string Lang;    // the settings file's lang value, as written
  std::string Key;     // request-signing key bytes; empty: unsigned
  std::string Site;    // web site base URL, ends in "/"
  // The owner's keys that manifest.json must be signed with, read from the build's setting at
  // start-up; empty: the manifest is taken unsigned and no signature is asked for.
  std::vector<minisig::PublicKey> ManifestKeys{};
  // Whether the version of a signed manifest that verified is kept in the state file. A check
  // leaves the folder as it found it, so it only compares against the kept version.
  bool RecordManifestVersion = true;
  // Whether a signed manifest must carry "expires" (a build setting); without it one that has
  // none is taken, so owners who sign with the plain minisign tool are not stranded.
  bool RequireExpires = false;
  // Where this user's highest accepted signed manifest version for this patch server is kept
  // (UserFloorFile); empty: only the state file keeps one.
  std::string ManifestFloorFile{};
  // Sent as User-Agent to every server: "ZorvaRO-Launcher/1.0.0 (windows-x64)".
  std::string UserAgent{};

  // The engine's own bounds and probes. No settings file sets them; tests shorten or replace
  // them on the Config they build the Client from.
  //
  // How long a request may go without a byte of body before it is abandoned.
  std::chrono::milliseconds Stall = std::chrono::seconds(90);
  // A mirror's minimum pace: one whose transfer brings fewer than MirrorFloor bytes a second
  // over a whole MirrorWindow is left for the next source for the rest of the run (a ranged
  // download divides the floor among its connections, which share the player's line). 4 KiB/s
  // is 32 kbit/s, below any line still sold, so an honest slow line keeps its mirror, while a
  // mirror dribbling a byte every few seconds is left after 30 s instead of holding the run
  // for hours. The patch server has no floor: it is the last source and its word is final.
  int64_t MirrorFloor = 4096;
  std::chrono::milliseconds MirrorWindow = std::chrono::seconds(30);
  // How long a mirror may take to send its answer's headers. A mirror is a copy on a web
  // server or CDN that answers in well under a second even from the far side of the world;
  // 15 s still covers a lost SYN retried twice. The patch server keeps its 60 s.
  std::chrono::milliseconds MirrorAnswer = std::chrono::seconds(15);
  // The time limit of every document request; zero: 30 s for the manifest, 15 s for the news,
  // 10 s for the status.
  std::chrono::milliseconds DocumentLimit{0};
  // How long to wait before reading a manifest and a signature that do not match once more: a
  // publish replaces the two files one after the other.
  std::chrono::milliseconds SignatureRecheck = std::chrono::seconds(1);
  // The player's clock, Unix seconds.
  std::function<int64_t()> Now = &base::UnixNow;
  // Bytes free for this user on the volume holding a folder.
  std::function<base::Result<uint64_t>(const std::string&)> DiskFree = &platform::DiskFree;
};

inline constexpr char kSettingsFile[] = "ZorvaRO-Launcher.ini";
inline constexpr char kStateFile[] = "ZorvaRO-Launcher.state.json";
inline constexpr char kLegacySettingsFile[] = "tolvanex.ini";
inline constexpr char kLegacyStateFile[] = "tolvanex.state.json";

// Merges the command line, the settings file and the build's settings. Never fails. The web
// site is the settings file's, else defaultSite, else the patch server's URL less "patch/".
// Changes nothing in dir: where an older build's settings file has not been renamed (a check
// never renames it), that file is read.
Config LoadConfig(const std::string& dir, const std::string& defaultServer,
                  const std::string& defaultExe, const std::string& serverOption,
                  const std::string& defaultSite = "");
// Renames the settings and state files of an older launcher build where the current ones are
// missing. Start-up calls it once it holds the folder's lock, in runs that may change the folder;
// errors are ignored (the launcher then works with the current names only).
void AdoptLegacyFiles(const std::string& dir);
// Sets one key of the settings file, keeping every other line.
base::Status SetINIValue(const std::string& dir, const std::string& key, const std::string& value);

}  // namespace patcher
