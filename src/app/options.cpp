/*
 * Turns the launcher's command line into an Options value, renders the help text and settles the
 * interface language. Parsing and help build the same flag table over an Options, so an option
 * added there appears in both. Whatever the fields hold when the table is built serves as the
 * default, which is why the client folder is filled in first.
 */
#include "app/options.h"

#include "base/flags.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace app {
namespace {

// Registration order is the order of the usage text.
base::Flags launcherFlags(Options& o) {
  // The table keeps pointers into o, so o must outlive it; both callers use the table up within
  // one expression.
  base::Flags f;
  f.Text("dir", &o.dir, "client folder");
  f.Text("server", &o.server, "patch server URL (overrides ZorvaRO-Launcher.ini)");
  f.Bool("console", &o.console, "run in the console instead of the launcher window");
  f.Bool("nolaunch", &o.nolaunch, "patch but do not start the game");
  f.Bool("check", &o.check, "only report what would be installed");
  f.Bool("reset", &o.reset, "reinstall every patch from the beginning");
  f.Bool("autoplay", &o.autoplay,
         "start the game automatically once up to date (default: wait for Play)");
  f.Bool("export-theme", &o.exportTheme,
         "write the built-in theme files to <dir>/theme for customising, then exit");
  f.Text("preview", &o.preview,
         "show the window with sample data instead of talking to the server: ready, progress, "
         "install, verify, error, warn or offline (theme design)");
  f.Text("lang", &o.lang,
         "launcher language: ar or en (default: ZorvaRO-Launcher.ini lang=, else the Windows "
         "display language)");
  f.Bool("restarted", &o.restarted,
         "set by the launcher on the build it starts after updating itself: that start does not "
         "update the launcher again");
  f.Bool("build-info", &o.buildInfo,
         "print the version, patch server, web site and signing this build was made with, then "
         "exit");
  return f;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& dirDefault,
                          Options& out) {
  // Clears what an earlier parse left in a reused object; this must come before the default folder
  // is set.
  out = Options{};
  out.dir = dirDefault;
  auto parsed = launcherFlags(out).Parse(args);
  if (parsed) return {};
  // The parser reports a help request as an error too; it is split off here so that main can exit
  // with 0 instead of 2.
  if (base::Is(parsed.error(), base::ErrHelp)) return {ParseOutcome::kHelp, ""};
  return {ParseOutcome::kError, parsed.error().Message()};
}

std::string Usage(const std::string& prog, const std::string& dirDefault) {
  Options o;
  o.dir = dirDefault;
  return launcherFlags(o).Usage(prog);
}

std::string resolveLang(const std::string& flag, const std::string& ini) {
  // The first recognised word wins. An unknown one is skipped without an error: flag "fr" with ini
  // "ENGLISH" gives "en".
  for (const auto* v : {&flag, &ini}) {
    std::string t = base::ToLower(base::TrimSpace(*v));
    if (t == "ar" || t == "arabic") return "ar";
    if (t == "en" || t == "english") return "en";
  }
  return platform::UserDefaultUILanguage();
}

}  // namespace app
