// The launcher page, its stylesheet and the built-in theme, compiled into the executable.
//
// The definitions are generated at build time from the web folder (cmake/embed.cmake). The data
// is read-only and lives for the whole process, so any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace app {

// One file of the built-in theme; `path` is relative to the theme folder ("bg.jpg").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// "index.html", with its script inline.
std::string_view builtinPage();
// "ui.css".
std::string_view builtinStylesheet();
// Every file of the built-in theme, sorted by path.
std::span<const EmbeddedFile> builtinThemeFiles();

}  // namespace app
