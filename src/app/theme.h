// The launcher window's theme: window size and frame, stylesheet, images and sprite actors.
//
// A complete theme is built into the executable (assets.h). A folder named "theme" in the
// client folder overrides it file by file, so a server can replace only the background or
// restyle everything, and ship the files to players inside an ordinary patch. A Theme is loaded
// once at start and then only read; it holds no shared state of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"
#include "base/error.h"
#include "base/json.h"

namespace app {

// One sprite character of the page ("actors" in theme.json). All but File and Ms are left out
// of the JSON when empty, zero or false.
struct Actor {
  std::string File;  // strip of a still actor, a theme asset name
  int64_t Ms = 0;    // milliseconds per frame of a still actor; 0 shows it still
  std::string At;    // "stage", "news", "notes", "play" or "shell"
  std::string End;
  std::string Left;   // older name for start
  std::string Right;  // older name for end
  std::string Top;
  std::string Bottom;
  bool Behind = false;
  bool OnPlay = false;
  bool Flip = false;
  std::string Scene;  // "random", "boss" or one character's name
  int64_t Every = 0;
  std::string Start;
  int64_t Delay = 0;
  int64_t Speed = 0;
  std::map<std::string, int64_t> MsMap;  // "ms_clips"
};

struct WindowOptions {
  int Width = 0;
  int Height = 0;
  bool Frameless = false;
};

// The content of "theme.json".
struct ThemeOptions {
  std::string Name;
  std::string Author;
  WindowOptions Window;
  bool Mascot = false;
  std::vector<Actor> Actors;
};

using ClipTimes = std::map<std::string, std::map<std::string, int64_t>>;

struct Theme : ThemeOptions {
  std::string CSS;                            // "theme.css", empty without one
  std::map<std::string, std::string> Assets;  // file name -> URL relative to the staged page
  std::optional<ClipTimes> Clips;             // "clips.json"; none without one
  std::string Source;                         // "built-in" or the theme folder read
  std::map<std::string, std::string> files;   // every file of the merged theme, to be staged

  // Writes the page (its root tag set for the language), the stylesheet and the scripts beside
  // it, and every theme file into dir, and answers the path of the written "index.html".
  base::Result<std::string> stage(const std::string& dir, std::string_view page,
                                  std::string_view css, std::span<const EmbeddedFile> scripts,
                                  const std::string& lang) const;
};

// The built-in theme with the overrides of <dir>/theme.
base::Result<Theme> loadTheme(const std::string& dir);

// The answer of roTheme: exactly the ten keys the page reads.
base::Json themeView(const Theme& theme, const std::string& version);

// "theme/" + the name escaped as one URL path segment.
std::string assetURL(std::string_view name);

base::Status FromJSON(const base::Json& j, Actor& a);
base::Status FromJSON(const base::Json& j, WindowOptions& w);
base::Status FromJSON(const base::Json& j, ThemeOptions& o);
base::Json ToJSON(const Actor& a);

}  // namespace app
