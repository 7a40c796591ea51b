/*
 * Pins down how build markers are read, how command lines are parsed and how the language is
 * chosen. The tests are tables of inputs with exact expected results, including the full error
 * texts that main prints. The language test changes the process environment, since the last
 * fallback depends on it.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/buildinfo.h"

namespace app {
namespace {

// A leading prefix is cut if present, then a single closing semicolon; an empty remainder gives
// the fallback. So "zorva-launcher-version=2.0;;" keeps one semicolon and yields "2.0;", and a
// marker without its prefix is still accepted.
TEST(Markers, TwoStepRule) {
  struct Case {
    const char* marker;
    const char* prefix;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"zorva-launcher-server=https://p.example/patch/;", "zorva-launcher-server=", kFallbackServer,
       "https://p.example/patch/"},
      {"https://p.example/x/;", "zorva-launcher-server=", kFallbackServer, "https://p.example/x/"},
      {"zorva-launcher-server=;", "zorva-launcher-server=", kFallbackServer,
       "http://127.0.0.1:8080/patch/"},
      {"zorva-launcher-version=;", "zorva-launcher-version=", kFallbackVersion, "0.0.0"},
      {"zorva-launcher-version=1.1.10;", "zorva-launcher-version=", kFallbackVersion, "1.1.10"},
      {"zorva-launcher-version=2.0;;", "zorva-launcher-version=", kFallbackVersion, "2.0;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readMarker(c.marker, c.prefix, c.fallback), c.want) << c.marker;
}

TEST(Options, Parsing) {
  Options o;
  // Covers a value in the next word, a value after "=", a boolean switched off and a double dash.
  // The bare word "rest" ends the options, so the -nolaunch after it has no effect.
  auto r = ParseOptions(
      {"-dir", "/games/ro", "-console", "-lang=ar", "-check=false", "--reset", "rest", "-nolaunch"},
      "/exe/dir", o);
  EXPECT_EQ(r.kind, ParseOutcome::kRun);
  EXPECT_EQ(o.dir, "/games/ro");
  EXPECT_TRUE(o.console);
  EXPECT_EQ(o.lang, "ar");
  EXPECT_FALSE(o.check);
  EXPECT_TRUE(o.reset);
  EXPECT_FALSE(o.nolaunch) << "parsing stops at the first non-option";

  // Reuses o on purpose: the folder must return to "/d" instead of keeping "/games/ro". The "--"
  // word ends the options, so -check stays off.
  ParseOptions({"-export-theme", "-console", "--", "-check"}, "/d", o);
  EXPECT_TRUE(o.exportTheme);
  EXPECT_FALSE(o.check);
  EXPECT_EQ(o.dir, "/d");

  struct Bad {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-console=maybe"}, "invalid boolean value \"maybe\" for -console: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& b : bad) {
    auto res = ParseOptions(b.args, "/d", o);
    EXPECT_EQ(res.kind, ParseOutcome::kError);
    EXPECT_EQ(res.error, b.err);
  }
  EXPECT_EQ(ParseOptions({"-h"}, "/d", o).kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseOptions({"-help"}, "/d", o).kind, ParseOutcome::kHelp);
  std::string usage = Usage("ZorvaRO-Launcher", "/d");
  EXPECT_NE(usage.find("  -dir string\n    \tclient folder (default \"/d\")\n"), std::string::npos);
  // Usage follows registration order; sorted by name, -console would come before -server.
  EXPECT_LT(usage.find("-server"), usage.find("-console"));
}

TEST(Options, ResolveLang) {
  // Both variables take precedence over LANG in the usual locale rules, so they are blanked to let
  // each case's LANG decide.
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "", 1);
  struct Case {
    const char* flag;
    const char* ini;
    const char* env;
    const char* want;
  } cases[] = {
      {" Arabic ", "en", "en_US.UTF-8", "ar"}, {"fr", "ENGLISH", "ar_EG.UTF-8", "en"},
      {"fr", "", "ar_EG.UTF-8", "ar"},         {"", "", "ar_SA", "ar"},
      {"", "", "fr_FR.UTF-8", "en"},           {"", "x", "", "en"},
  };
  // A recognised flag beats the ini value, which beats the environment. With no usable word
  // anywhere, or a French locale, the answer is "en".
  for (const auto& c : cases) {
    setenv("LANG", c.env, 1);
    EXPECT_EQ(resolveLang(c.flag, c.ini), c.want) << c.flag << "|" << c.ini << "|" << c.env;
  }
}

}  // namespace
}  // namespace app
