/*
 * Merges the theme embedded in the executable with an optional folder on disk, then hands the
 * result on as staged files and as JSON for the page. loadTheme lays the folder's files over the
 * built-in ones by name and only afterwards decodes theme.json and clips.json, so decoding sees
 * whichever version won. The asset URLs it builds are relative and fit the "theme" folder that
 * stage fills beside index.html, so the two must keep the same folder name. exportTheme works the
 * other way round, writing the built-in files into the folder that loadTheme reads.
 */
#include "app/theme.h"

#include "app/app.h"
#include "app/assets.h"
#include "base/pathname.h"
#include "base/relpath.h"
#include "base/strings.h"
#include "platform/file.h"

namespace app {

namespace {

// Entries need the leading dot and lower case, because isAsset lowers the name's extension before
// comparing.
constexpr std::string_view kAssetExts[] = {".png", ".jpg",   ".jpeg", ".gif", ".webp",
                                           ".svg", ".woff2", ".ttf",  ".otf"};

// Looks at the last dot of the last path component only: "My Bg.JPG" gives ".jpg" and matches,
// while "a.png/readme" has no dot after the slash and does not.
bool isAsset(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(base.substr(dot));
  for (auto e : kAssetExts)
    if (ext == e) return true;
  return false;
}

// Paths stay UTF-8 strings down to the platform: a client folder such as "C:\\게임" must reach
// the disk as it is.
base::Status writeFile(const std::string& p, std::string_view data) {
  TRY(platform::MakeDirs(base::DirName(p)));
  return platform::WriteFile(p, data);
}

}  // namespace

// The second argument lists extra characters left unescaped. The slash is not among them, so
// "a/b.png" becomes "theme/a%2Fb.png" and stays one segment.
std::string assetURL(std::string_view name) {
  return "theme/" + base::PercentEncode(name, "$&+,;=:@");
}

// Stops at the first value of the wrong type, with the fields before it already filled in. An
// absent key is no error and leaves the field's default.
base::Status FromJSON(const base::Json& j, Actor& a) {
  TRY(base::Get(j, "file", a.File));
  TRY(base::Get(j, "ms", a.Ms));
  TRY(base::Get(j, "at", a.At));
  TRY(base::Get(j, "end", a.End));
  TRY(base::Get(j, "left", a.Left));
  TRY(base::Get(j, "right", a.Right));
  TRY(base::Get(j, "top", a.Top));
  TRY(base::Get(j, "bottom", a.Bottom));
  TRY(base::Get(j, "behind", a.Behind));
  TRY(base::Get(j, "onPlay", a.OnPlay));
  TRY(base::Get(j, "flip", a.Flip));
  TRY(base::Get(j, "scene", a.Scene));
  TRY(base::Get(j, "every", a.Every));
  TRY(base::Get(j, "start", a.Start));
  TRY(base::Get(j, "delay", a.Delay));
  TRY(base::Get(j, "speed", a.Speed));
  return base::Get(j, "ms_clips", a.MsMap);
}

// Sizes are taken as they come; loadTheme replaces those that are too small.
base::Status FromJSON(const base::Json& j, WindowOptions& w) {
  TRY(base::Get(j, "width", w.Width));
  TRY(base::Get(j, "height", w.Height));
  return base::Get(j, "frameless", w.Frameless);
}

base::Status FromJSON(const base::Json& j, ThemeOptions& o) {
  TRY(base::Get(j, "name", o.Name));
  TRY(base::Get(j, "author", o.Author));
  TRY(base::Get(j, "window", o.Window));
  TRY(base::Get(j, "mascot", o.Mascot));
  return base::Get(j, "actors", o.Actors);
}

// The keys must match those FromJSON reads, or a setting from theme.json is lost on its way to the
// page.
base::Json ToJSON(const Actor& a) {
  base::Json j = base::Json::object();
  j["file"] = a.File;
  j["ms"] = a.Ms;
  base::PutOmitEmpty(j, "at", a.At);
  base::PutOmitEmpty(j, "end", a.End);
  base::PutOmitEmpty(j, "left", a.Left);
  base::PutOmitEmpty(j, "right", a.Right);
  base::PutOmitEmpty(j, "top", a.Top);
  base::PutOmitEmpty(j, "bottom", a.Bottom);
  if (a.Behind) j["behind"] = true;
  if (a.OnPlay) j["onPlay"] = true;
  if (a.Flip) j["flip"] = true;
  base::PutOmitEmpty(j, "scene", a.Scene);
  base::PutOmitEmpty(j, "every", a.Every);
  base::PutOmitEmpty(j, "start", a.Start);
  base::PutOmitEmpty(j, "delay", a.Delay);
  base::PutOmitEmpty(j, "speed", a.Speed);
  if (!a.MsMap.empty()) j["ms_clips"] = a.MsMap;
  return j;
}

// A missing folder is no error. Loading fails only when theme.json or clips.json, from either
// source, does not decode.
base::Result<Theme> loadTheme(const std::string& dir) {
  Theme t;
  t.Source = "built-in";
  for (const auto& f : builtinThemeFiles()) t.files[std::string(f.path)] = std::string(f.data);

  // The override folder is read flat: sub-folders are not looked into, and a file that cannot
  // be read is skipped so that one bad file never keeps the launcher from starting.
  const std::string folder = base::JoinOwn(dir, "theme");
  if (auto list = platform::ReadDir(folder)) {
    // Set as soon as the folder can be listed, so even an empty one counts as the source.
    t.Source = folder;
    for (const auto& e : *list) {
      const std::string path = base::JoinOwn(folder, e.name);
      // Only regular files (a link to one included): reading a pipe or device would block the
      // start.
      if (e.kind == platform::FileInfo::kFolder || e.kind == platform::FileInfo::kOther) continue;
      if (!platform::IsFile(path)) continue;
      auto data = platform::ReadFile(path);
      if (!data) continue;
      // Replaces the built-in file of exactly this name, or adds a new one. Names compare
      // case-sensitively, so "BG.jpg" would sit beside "bg.jpg" and not override it.
      t.files[e.name] = std::move(*data);
    }
  }

  if (auto f = t.files.find("theme.json"); f != t.files.end()) {
    auto opts = base::DecodeJSON<ThemeOptions>(f->second);
    if (!opts) return base::Fail(base::Wrap(opts.error(), "theme.json"));
    // Assigns only the options part of the theme, leaving the source and the merged files
    // untouched. A theme.json in the folder therefore replaces the built-in options whole: keys it
    // omits get defaults, not built-in values.
    static_cast<ThemeOptions&>(t) = std::move(*opts);
  }
  if (auto f = t.files.find("theme.css"); f != t.files.end()) t.CSS = f->second;
  if (auto f = t.files.find("clips.json"); f != t.files.end()) {
    auto clips = base::DecodeJSON<ClipTimes>(f->second);
    if (!clips) return base::Fail(base::Wrap(clips.error(), "clips.json"));
    t.Clips = std::move(*clips);
  }
  for (const auto& [name, _] : t.files)
    if (isAsset(name)) t.Assets[name] = assetURL(name);
  // A size below the minimum falls back to the default instead of being raised to the minimum: a
  // width of 479 becomes 960, while 480 stays. Absent sizes are 0 and take the same path.
  if (t.Window.Width < 480) t.Window.Width = 960;
  if (t.Window.Height < 320) t.Window.Height = 620;
  return t;
}

// Returns at the first failed write, leaving what was written so far. The index page comes last,
// so it is written only once all it needs is in place.
base::Result<std::string> Theme::stage(const std::string& dir, std::string_view page,
                                       std::string_view css, std::span<const EmbeddedFile> scripts,
                                       const std::string& lang) const {
  std::string html(page);
  const std::string_view tag = "<html lang=\"en\">";
  // Replaces the first match only; a page without this exact tag is staged unchanged, with no
  // language set.
  if (size_t at = html.find(tag); at != std::string::npos) {
    std::string dirAttr = lang == "ar" ? "rtl" : "ltr";
    html.replace(
        at, tag.size(),
        fmt::format("<html lang=\"{}\" dir=\"{}\" data-lang=\"{}\">", lang, dirAttr, lang));
  }

  // The staging folder is rewritten at every start: files of an earlier theme must not linger.
  const std::string themeDir = base::JoinOwn(dir, "theme");
  TRY(platform::RemoveAll(themeDir));
  TRY(platform::MakeDirs(themeDir));

  for (const auto& [name, data] : files) TRY(writeFile(base::JoinOwn(themeDir, name), data));
  // This is the page's own stylesheet; the theme's "theme.css" has gone into the theme folder with
  // the other files.
  TRY(platform::WriteFile(base::JoinOwn(dir, "ui.css"), css));
  for (const auto& f : scripts) TRY(platform::WriteFile(base::JoinOwn(dir, f.path), f.data));
  std::string index = base::JoinOwn(dir, "index.html");
  TRY(platform::WriteFile(index, html));
  return index;
}

base::Json themeView(const Theme& t, const std::string& version) {
  base::Json v = base::Json::object();
  v["name"] = t.Name;
  v["author"] = t.Author;
  v["window"] = {
      {"width", t.Window.Width}, {"height", t.Window.Height}, {"frameless", t.Window.Frameless}};
  v["mascot"] = t.Mascot;
  // A theme without actors yields null, not an empty array, and the clips below follow the same
  // pattern.
  if (t.Actors.empty()) {
    v["actors"] = nullptr;
  } else {
    base::Json actors = base::Json::array();
    for (const auto& a : t.Actors) actors.push_back(ToJSON(a));
    v["actors"] = std::move(actors);
  }
  v["css"] = t.CSS;
  v["assets"] = base::Json::object();
  for (const auto& [name, url] : t.Assets) v["assets"][name] = url;
  v["clips"] = t.Clips ? base::Json(*t.Clips) : base::Json(nullptr);
  v["source"] = t.Source;
  v["version"] = version;
  return v;
}

base::Result<std::string> exportTheme(const std::string& dir) {
  const std::string target = base::JoinOwn(dir, "theme");
  TRY(platform::MakeDirs(target));
  for (const auto& f : builtinThemeFiles()) {
    const std::string p = base::JoinOwn(target, f.path);
    // Anything already there, even a dangling link, is the author's: never write through it.
    if (platform::Exists(p)) continue;
    TRY(writeFile(p, f.data));
  }
  return target;
}

}  // namespace app
