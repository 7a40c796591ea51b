/*
 * Exercises theme loading, the JSON view, staging and export on real files in a temporary folder.
 * Each test gets its own fixture and so begins without a theme folder; the built-in theme applies
 * until the test adds files through put, the filesystem calls or exportTheme. Many expectations,
 * such as the name "Zorva Sand" or the seven actors, come from the embedded theme files and have
 * to change together with them.
 */
#include "app/theme.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/assets.h"
#include "platform/file.h"
#include "testutil/files_testutil.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Holds one temporary client folder per test. The helpers build paths by plain joining with "/",
// and the tests compare these strings with the paths the theme code returns, so both must be
// spelled alike.
class ThemeTest : public ::testing::Test {
 protected:
  // Puts a file into the client folder's theme folder.
  void put(const std::string& name, const std::string& data) {
    // Does nothing when the folder exists, so put can be called repeatedly and overwrites a file
    // of the same name.
    fs::create_directories(themeDir());
    ASSERT_TRUE(platform::WriteFile(themeDir() + "/" + name, data));
  }
  std::string themeDir() const { return root_ + "/theme"; }
  // Answers an empty string for an unknown name, so a misspelt name shows up as a content
  // mismatch.
  std::string builtin(std::string_view path) {
    for (const auto& f : builtinThemeFiles())
      if (f.path == path) return std::string(f.data);
    return {};
  }

  // Must be declared before root_, which is initialised from its path.
  testutil::TempDir tmp_{"zorva-theme"};
  std::string root_ = tmp_.path;
};

TEST_F(ThemeTest, BuiltInThemeWithoutAFolder) {
  auto t = loadTheme(root_);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Source, "built-in");
  EXPECT_EQ(t->Name, "Zorva Sand");
  EXPECT_EQ(t->Author, "Zorva RO");
  EXPECT_EQ(t->Window.Width, 960);
  // The height comes from the built-in theme.json; the fallback in loadTheme would give 620.
  EXPECT_EQ(t->Window.Height, 720);
  EXPECT_TRUE(t->Window.Frameless);
  EXPECT_TRUE(t->Mascot);
  ASSERT_EQ(t->Actors.size(), 7u);
  EXPECT_EQ(t->Actors[0].File, "priest_sit.png");
  EXPECT_EQ(t->Actors[0].Ms, 1500);
  EXPECT_EQ(t->Actors[0].At, "notes");
  EXPECT_TRUE(t->Actors[2].OnPlay);
  EXPECT_EQ(t->Actors[6].Scene, "boss");
  EXPECT_EQ(t->Actors[6].Delay, 12000);
  EXPECT_NE(t->CSS.find("--stage-height: 112px"), std::string::npos);
  ASSERT_TRUE(t->Clips.has_value());
  EXPECT_EQ(t->Clips->at("poring").at("walk"), 60);
  EXPECT_EQ(t->Assets.at("bg.jpg"), "theme/bg.jpg");
  // The extension ".md" is not an asset type, so such a file gets no URL.
  EXPECT_EQ(t->Assets.count("README.md"), 0u);
  // With no folder to merge, the theme holds the built-in files and nothing else.
  EXPECT_EQ(t->files.size(), builtinThemeFiles().size());

  // Every name the page and the stories use is there.
  for (const char* name :
       {"bg.jpg", "emblem-sticker.png", "emblem.png", "icon.png", "poring_idle.png",
        "poring_walk.png", "item_loot.png", "emo_wait.png", "emo_new.png", "emo_done.png",
        "emo_ok.png", "emo_err.png", "emo_warn.png", "emo_help.png", "priest_sit.png",
        "char_assassin.png", "dancer_sit.png"})
    EXPECT_EQ(t->Assets.count(name), 1u) << name;
}

// Covers each kind of folder entry: a replaced file, an added asset, a file that is no asset, a
// sub-folder and a dangling link.
TEST_F(ThemeTest, FolderOverridesFileByFile) {
  put("bg.jpg", "my painting");
  put("My Bg.JPG", "x");
  put("notes.txt", "not an asset");
  fs::create_directories(themeDir() + "/sub");
  // The name has an asset extension, so only the flat reading of the folder keeps it out.
  ASSERT_TRUE(platform::WriteFile(themeDir() + "/sub/deep.png", "hidden"));
  fs::create_symlink(themeDir() + "/missing.png", themeDir() + "/dangling.png");

  auto t = loadTheme(root_);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Source, themeDir());
  // The folder has no theme.json, so the options still come from the built-in one.
  EXPECT_EQ(t->Name, "Zorva Sand");
  EXPECT_EQ(t->files.at("bg.jpg"), "my painting");
  EXPECT_EQ(t->files.at("icon.png"), builtin("icon.png"));
  // The extension is matched without regard to case, but the URL keeps the name's own case and
  // escapes the space.
  EXPECT_EQ(t->Assets.at("My Bg.JPG"), "theme/My%20Bg.JPG");
  // A file that is no asset is still part of the merged theme and gets staged; it only lacks a
  // URL.
  EXPECT_EQ(t->files.count("notes.txt"), 1u);
  EXPECT_EQ(t->Assets.count("notes.txt"), 0u);
  EXPECT_EQ(t->files.count("sub"), 0u);
  EXPECT_EQ(t->files.count("deep.png"), 0u);
  EXPECT_EQ(t->files.count("dangling.png"), 0u);
}

// Listing the folder is enough to make it the source, although every file still comes from the
// built-in theme.
TEST_F(ThemeTest, EmptyFolderIsStillTheSource) {
  fs::create_directories(themeDir());
  auto t = loadTheme(root_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Source, themeDir());
  EXPECT_EQ(t->Name, "Zorva Sand");
}

// An override of theme.json is not merged key by key: the built-in author, mascot and actors all
// disappear.
TEST_F(ThemeTest, ThemeJSONReplacesTheBuiltInOneWhole) {
  struct Case {
    std::string json;
    int width, height;
  };
  // The second case lies one below each minimum and falls back to 960 by 620; the third lies
  // exactly on the minimums and is kept. The last shows that keys match in any case and that
  // unknown keys are ignored.
  const Case cases[] = {
      {R"({"name": "X"})", 960, 620},
      {R"({"name": "X", "window": {"width": 479, "height": 319}})", 960, 620},
      {R"({"name": "X", "window": {"width": 480, "height": 320}})", 480, 320},
      {R"({"NAME": "X", "Window": {"WIDTH": 1024, "height": 700}, "shiny": true})", 1024, 700},
  };
  for (const auto& c : cases) {
    put("theme.json", c.json);
    auto t = loadTheme(root_);
    ASSERT_TRUE(t) << c.json << ": " << t.error().Message();
    EXPECT_EQ(t->Name, "X") << c.json;
    EXPECT_EQ(t->Author, "") << c.json;
    EXPECT_EQ(t->Window.Width, c.width) << c.json;
    EXPECT_EQ(t->Window.Height, c.height) << c.json;
    EXPECT_FALSE(t->Window.Frameless) << c.json;
    EXPECT_FALSE(t->Mascot) << c.json;
    EXPECT_TRUE(t->Actors.empty()) << c.json;
    EXPECT_TRUE(t->Clips.has_value()) << "clips.json stays built-in";
  }
}

// Each field has a value other than its default, since ToJSON would leave out an empty, zero or
// false one and the comparison could not show that it was read.
TEST_F(ThemeTest, DecodesEveryActorField) {
  put("theme.json",
      R"({"actors": [{"file": "a.png", "ms": 120, "at": "news", "end": "3px", "left": "1px",
    "right": "2px", "top": "4px", "bottom": "5px", "behind": true, "onPlay": true, "flip": true,
    "scene": "knight", "every": 9000, "start": "left", "delay": 700, "speed": 55,
    "ms_clips": {"walk_e": 80}}]})");
  auto t = loadTheme(root_);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->Actors.size(), 1u);
  // Going through both directions catches a key that is missing or spelled differently in either.
  base::Json j = ToJSON(t->Actors[0]);
  EXPECT_EQ(j, base::Json::parse(
                   R"({"file": "a.png", "ms": 120, "at": "news", "end": "3px", "left": "1px",
    "right": "2px", "top": "4px", "bottom": "5px", "behind": true, "onPlay": true, "flip": true,
    "scene": "knight", "every": 9000, "start": "left", "delay": 700, "speed": 55,
    "ms_clips": {"walk_e": 80}})"));
  // Only file and ms are always written.
  EXPECT_EQ(ToJSON(Actor{}), base::Json::parse(R"({"file": "", "ms": 0})"));
}

// The cases cover broken syntax, a wrong type at the top level and deeper down, a fraction where a
// whole number is needed, and an array in place of an object.
TEST_F(ThemeTest, DecodingErrorsNameTheFile) {
  struct Case {
    const char* file;
    const char* data;
  };
  const Case cases[] = {
      {"theme.json", "{not json"},
      {"theme.json", R"({"mascot": "yes"})"},
      {"theme.json", R"({"window": {"width": 1.5}})"},
      {"theme.json", R"({"actors": [{"ms_clips": {"walk": "fast"}}]})"},
      {"clips.json", "[1, 2]"},
      {"clips.json", R"({"poring": {"walk": "fast"}})"},
  };
  for (const auto& c : cases) {
    // loadTheme decodes theme.json before clips.json, so a bad theme.json left from an earlier
    // case would hide the clips.json error.
    fs::remove_all(themeDir());
    put(c.file, c.data);
    auto t = loadTheme(root_);
    ASSERT_FALSE(t) << c.data;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(t.error().Message().rfind(std::string(c.file) + ": ", 0), 0u) << t.error().Message();
  }
}

TEST_F(ThemeTest, AssetURLsEscapeOnePathSegment) {
  // Escaping works on UTF-8 bytes, so each accented letter in the seventh case turns into two
  // escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"bg.jpg", "theme/bg.jpg"},
      {"My Bg.JPG", "theme/My%20Bg.JPG"},
      {"a/b.png", "theme/a%2Fb.png"},
      {"100%.png", "theme/100%25.png"},
      {"q?.png", "theme/q%3F.png"},
      {"x#1.png", "theme/x%231.png"},
      {"\xc3\xa9t\xc3\xa9.png", "theme/%C3%A9t%C3%A9.png"},
      {"a~b_c-d.png", "theme/a~b_c-d.png"},
  };
  for (const auto& [name, url] : cases) EXPECT_EQ(assetURL(name), url) << name;
}

// First checks a bare override, where optional parts are empty or null, then the built-in theme
// for contrast.
TEST_F(ThemeTest, ThemeViewHasExactlyTheTenKeys) {
  put("theme.json", R"({"name": "Bare"})");
  // A bare null is accepted as clips.json and does not make loading fail.
  put("clips.json", "null");
  auto t = loadTheme(root_);
  ASSERT_TRUE(t) << t.error().Message();
  base::Json v = themeView(*t, "1.2.3");
  std::set<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.insert(k);
  // Comparing whole sets fails on an extra key as well as on a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"name", "author", "window", "mascot", "actors", "css",
                                         "assets", "clips", "source", "version"}));
  EXPECT_EQ(v["author"], "");
  EXPECT_TRUE(v["actors"].is_null());
  EXPECT_EQ(v["window"], base::Json::parse(R"({"width": 960, "height": 620, "frameless": false})"));
  EXPECT_EQ(v["version"], "1.2.3");
  EXPECT_EQ(v["source"], themeDir());
  EXPECT_EQ(v["assets"]["bg.jpg"], "theme/bg.jpg");

  // Taking both overrides away brings the built-in versions back while the folder itself stays.
  // The renamed file is then an ordinary text file that nothing decodes.
  fs::remove(themeDir() + "/clips.json");
  fs::rename(themeDir() + "/theme.json", themeDir() + "/other.txt");
  auto b = loadTheme(root_);
  ASSERT_TRUE(b);
  base::Json bv = themeView(*b, "0.0.0");
  EXPECT_EQ(bv["actors"].size(), 7u);
  // The empty file name and the zero are written out, while the other unset fields are absent.
  EXPECT_EQ(bv["actors"][3],
            base::Json::parse(R"({"file": "", "ms": 0, "scene": "random", "delay": 800})"));
  EXPECT_EQ(bv["clips"]["boss_golem"]["attack"], 140);
}

// Stages twice into the same folder, so the second pass also has to replace the complete output of
// the first.
TEST_F(ThemeTest, StagingSetsTheRootTagAndReplacesTheThemeFolder) {
  const std::string page = "<!doctype html>\n<html lang=\"en\">\n<body><html lang=\"en\"></body>";
  struct Case {
    std::string lang, tag;
  };
  const Case cases[] = {
      {"ar", "<html lang=\"ar\" dir=\"rtl\" data-lang=\"ar\">"},
      {"en", "<html lang=\"en\" dir=\"ltr\" data-lang=\"en\">"},
  };
  const EmbeddedFile scripts[] = {{"texts.js", "const A = 1;"}, {"page.js", "start(A);"}};
  // Not an asset, yet it must reach the staging folder, because staging copies every merged file.
  put("extra.txt", "staged too");
  auto t = loadTheme(root_);
  ASSERT_TRUE(t);
  std::string staging = root_ + "/ui";
  for (const auto& c : cases) {
    // Plants a leftover folder and file that staging has to clear away before it writes the theme.
    fs::create_directories(staging + "/theme/old");
    ASSERT_TRUE(platform::WriteFile(staging + "/theme/stale.png", "from an earlier theme"));
    auto index = t->stage(staging, page, "body{}", scripts, c.lang);
    ASSERT_TRUE(index) << index.error().Message();
    EXPECT_EQ(*index, staging + "/index.html");
    auto html = platform::ReadFile(*index);
    ASSERT_TRUE(html);
    // Only the first root tag is rewritten.
    EXPECT_EQ(*html, "<!doctype html>\n" + c.tag + "\n<body><html lang=\"en\"></body>") << c.lang;
    EXPECT_EQ(*platform::ReadFile(staging + "/ui.css"), "body{}");
    for (const auto& f : scripts)
      EXPECT_EQ(*platform::ReadFile(staging + "/" + std::string(f.path)), f.data) << f.path;
    EXPECT_FALSE(fs::exists(staging + "/theme/stale.png"));
    EXPECT_FALSE(fs::exists(staging + "/theme/old"));
    EXPECT_EQ(*platform::ReadFile(staging + "/theme/extra.txt"), "staged too");
    EXPECT_EQ(*platform::ReadFile(staging + "/theme/bg.jpg"), builtin("bg.jpg"));
    // One entry per merged file shows that nothing is missing and nothing stale remains. The count
    // works because all names are flat, with no sub-folders.
    size_t n = std::distance(fs::directory_iterator(staging + "/theme"), fs::directory_iterator());
    EXPECT_EQ(n, t->files.size());
    // The mask drops special bits such as set-group-ID, which a folder may inherit from its
    // parent, and compares only the ordinary permissions.
    EXPECT_EQ(fs::status(staging + "/theme").permissions() & fs::perms::all, fs::perms(0755));
  }
}

TEST_F(ThemeTest, StagingErrorIsReturned) {
  auto t = loadTheme(root_);
  ASSERT_TRUE(t);
  // A plain file takes the place of a parent folder, so the staging folder below it cannot be
  // created.
  ASSERT_TRUE(platform::WriteFile(root_ + "/blocker", "a file where the folder should be"));
  auto index =
      t->stage(root_ + "/blocker/ui", builtinPage(), builtinStylesheet(), builtinScripts(), "en");
  EXPECT_FALSE(index);
}

TEST_F(ThemeTest, BuiltInPageAndStylesheetAreEmbedded) {
  // Staging looks for this exact text to set the language; if the page's tag were written
  // differently, it would silently stay as it is.
  EXPECT_NE(builtinPage().find("<html lang=\"en\">"), std::string_view::npos);
  EXPECT_NE(builtinStylesheet().find("--stage-height"), std::string_view::npos);

  // The page loads its scripts from the staging folder: each one it names must be embedded (a
  // missing one leaves the window blank), and each embedded one must be named by the page.
  std::set<std::string> named;
  const std::string_view page = builtinPage();
  const std::string_view open = "<script src=\"";
  // Moving past the opening text before reading the name makes the next search start beyond this
  // match, so the loop ends after the last script tag.
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    at += open.size();
    named.insert(std::string(page.substr(at, page.find('"', at) - at)));
  }
  std::set<std::string> embedded;
  bool events = false;
  for (const auto& f : builtinScripts()) {
    embedded.insert(std::string(f.path));
    // It is enough that one of the scripts assigns the event entry.
    if (f.data.find("window.roEvent =") != std::string_view::npos) events = true;
  }
  EXPECT_FALSE(named.empty());
  EXPECT_EQ(named, embedded);
  EXPECT_TRUE(events) << "no script defines the event entry";
}

// Exports, then edits one file, deletes another and turns a third into a dangling link, and
// exports again: only the deleted one may come back.
TEST_F(ThemeTest, ExportTwiceKeepsEditsAndAddsWhatIsMissing) {
  auto first = exportTheme(root_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, themeDir());
  // Into an empty client folder the export writes every built-in file unchanged.
  for (const auto& f : builtinThemeFiles())
    EXPECT_EQ(*platform::ReadFile(themeDir() + "/" + std::string(f.path)), f.data);

  ASSERT_TRUE(platform::WriteFile(themeDir() + "/theme.css", ":root { --accent: red; }"));
  fs::remove(themeDir() + "/bg.jpg");
  // These steps leave icon.png as a link to a file that does not exist. An existence check that
  // followed the link would take icon.png for missing, and the export would then create
  // outside.png through it.
  fs::create_symlink(root_ + "/outside.png", themeDir() + "/icon.png.tmp");
  fs::remove(themeDir() + "/icon.png");
  fs::rename(themeDir() + "/icon.png.tmp", themeDir() + "/icon.png");

  auto second = exportTheme(root_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*platform::ReadFile(themeDir() + "/theme.css"), ":root { --accent: red; }");
  EXPECT_EQ(*platform::ReadFile(themeDir() + "/bg.jpg"), builtin("bg.jpg"));
  // A dangling link left in the folder is not written through.
  EXPECT_TRUE(fs::is_symlink(themeDir() + "/icon.png"));
  EXPECT_FALSE(fs::exists(root_ + "/outside.png"));

  // The exported folder loads as an override that changes only what was edited.
  auto t = loadTheme(root_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->CSS, ":root { --accent: red; }");
  EXPECT_EQ(t->Name, "Zorva Sand");
}

// A file named "theme" blocks the creation of the folder. The message must contain the path, so
// that the user can tell what is in the way.
TEST_F(ThemeTest, ExportErrorNamesTheTarget) {
  ASSERT_TRUE(platform::WriteFile(root_ + "/theme", "a file, not a folder"));
  auto r = exportTheme(root_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(themeDir()), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace app
