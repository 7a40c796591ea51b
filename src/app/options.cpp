#include "app/options.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/platform.h"

namespace app {
namespace {

struct OptionDef {
  const char* name;
  bool isBool;
  const char* help;
};

// Registration order is the order of the usage text.
const OptionDef kOptions[] = {
    {"dir", false, "client folder"},
    {"server", false, "patch server URL (overrides ZorvaRO-Launcher.ini)"},
    {"console", true, "run in the console instead of the launcher window"},
    {"nolaunch", true, "patch but do not start the game"},
    {"check", true, "only report what would be installed"},
    {"reset", true, "reinstall every patch from the beginning"},
    {"autoplay", true, "start the game automatically once up to date (default: wait for Play)"},
    {"export-theme", true,
     "write the built-in theme files to <dir>/theme for customising, then exit"},
    {"preview", false,
     "show the window with sample data instead of talking to the server: ready, progress, install, "
     "verify, error, warn or offline (theme design)"},
    {"lang", false,
     "launcher language: ar or en (default: ZorvaRO-Launcher.ini lang=, else the Windows display "
     "language)"},
};

bool parseBool(std::string_view v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (v == f) {
      out = false;
      return true;
    }
  }
  return false;
}

void assign(Options& o, std::string_view name, const std::string& text, bool flag) {
  if (name == "dir")
    o.dir = text;
  else if (name == "server")
    o.server = text;
  else if (name == "preview")
    o.preview = text;
  else if (name == "lang")
    o.lang = text;
  else if (name == "console")
    o.console = flag;
  else if (name == "nolaunch")
    o.nolaunch = flag;
  else if (name == "check")
    o.check = flag;
  else if (name == "reset")
    o.reset = flag;
  else if (name == "autoplay")
    o.autoplay = flag;
  else if (name == "export-theme")
    o.exportTheme = flag;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& dirDefault,
                          Options& out) {
  out = Options{};
  out.dir = dirDefault;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option (a lone "-" included)
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {ParseOutcome::kError, fmt::format("bad flag syntax: {}", a)};
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const OptionDef* def = nullptr;
    for (const auto& s : kOptions) {
      if (name == s.name) def = &s;
    }
    if (def == nullptr) {
      if (name == "help" || name == "h") return {ParseOutcome::kHelp, ""};
      return {ParseOutcome::kError, fmt::format("flag provided but not defined: -{}", name)};
    }
    if (def->isBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return {ParseOutcome::kError, fmt::format("invalid boolean value {} for -{}: parse error",
                                                  base::Quote(value), name)};
      }
      assign(out, name, "", b);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size())
        return {ParseOutcome::kError, fmt::format("flag needs an argument: -{}", name)};
      value = args[++i];
    }
    assign(out, name, value, false);
  }
  return {};
}

std::string Usage(const std::string& prog, const std::string& dirDefault) {
  std::string out = fmt::format("Usage of {}:\n", prog);
  for (const auto& s : kOptions) {
    out += fmt::format("  -{}{}\n    \t{}", s.name, s.isBool ? "" : " string", s.help);
    if (std::string_view(s.name) == "dir" && !dirDefault.empty()) {
      out += fmt::format(" (default {})", base::Quote(dirDefault));
    }
    out += "\n";
  }
  return out;
}

std::string resolveLang(const std::string& flag, const std::string& ini) {
  for (const auto* v : {&flag, &ini}) {
    std::string t = base::ToLower(base::TrimSpace(*v));
    if (t == "ar" || t == "arabic") return "ar";
    if (t == "en" || t == "english") return "en";
  }
  return platform::UserDefaultUILanguage();
}

}  // namespace app
