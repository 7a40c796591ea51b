// The launcher page, its stylesheet, its scripts and the built-in theme, compiled into the
// executable.
//
// The definitions are generated at build time from the web folder (cmake/embed.cmake). The data
// is read-only and lives for the whole process, so any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace app {

// One embedded file; `path` is relative to the folder it is staged in ("bg.jpg", "page.js").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// "index.html".
std::string_view builtinPage();
// "ui.css".
std::string_view builtinStylesheet();
// The page's scripts ("page.js", ...), staged beside it; index.html says the order they run in.
std::span<const EmbeddedFile> builtinScripts();
// Every file of the built-in theme, sorted by path.
std::span<const EmbeddedFile> builtinThemeFiles();

}  // namespace app
