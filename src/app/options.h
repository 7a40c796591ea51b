// The command line: single-dash options, in the launcher's registration order.
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
  std::string dir;
  std::string server;
  bool console = false;
  bool nolaunch = false;
  bool check = false;
  bool reset = false;
  bool autoplay = false;
  bool exportTheme = false;
  std::string preview;
  std::string lang;
  bool restarted = false;  // this start is the new build a self-update started
  bool buildInfo = false;
};

// The word a self-update puts after the arguments of the build it starts, so that the new
// build knows it must not replace itself again in the same chain of starts.
inline constexpr char kRestartedFlag[] = "-restarted";

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  std::string error;  // the problem, for kError
};

// Parses args (without the program name). dirDefault is the default of -dir.
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& dirDefault,
                          Options& out);

// "Usage of <prog>:" and every option with its help text and default.
std::string Usage(const std::string& prog, const std::string& dirDefault);

// "ar" or "en": the -lang value, then the settings file's lang, then the UI language.
std::string resolveLang(const std::string& flag, const std::string& ini);

}  // namespace app
