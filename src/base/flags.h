// Single-dash command-line options, the one grammar of the launcher and its tools.
//
// An option is a dash and its name ("--name" is the same); a text option takes its value after
// "=" or as the next word, whatever that word looks like; a yes/no option is set by its name
// alone or by "=true"/"=false" (also 1, t, T, TRUE, True and their negatives). Parsing stops at
// the first word that is not an option, a lone "-" included, or after a lone "--". "-h" and
// "-help", unless registered, ask for the usage.
//
// Options are registered before Parse, in the order the usage lists them; the variables they
// write must outlive Parse. A Flags belongs to one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Parse's error when the words ask for the usage.
inline constexpr ErrorId ErrHelp{"help requested"};

class Flags {
 public:
  // A text option; the value *out holds now is its default, shown in the usage when not empty.
  void Text(std::string name, std::string* out, std::string help = "");
  // A yes/no option.
  void Bool(std::string name, bool* out, std::string help = "");
  // A text option whose value set checks and keeps (a number, a repeatable option); its error
  // message becomes the cause of the parse error.
  void Func(std::string name, std::function<Status(const std::string& value)> set,
            std::string help = "");

  // Parses words (without the program name) and returns the words after the options. The
  // error message names the problem ("flag provided but not defined: -x"); ErrHelp for -h.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

  // "Usage of <prog>:" and every option with its help text and default. A program with a usage
  // text of its own can leave the help texts empty.
  std::string Usage(std::string_view prog) const;

 private:
  struct Option {
    std::string name, help, defaultText;
    bool isBool = false;
    std::function<Status(const std::string&)> set;
  };
  std::vector<Option> options_;
};

}  // namespace base
