/*
 * Turns command-line words into calls on registered setters. Text, Bool and Func each store an
 * Option with a closure that writes to the caller's variable; Parse looks options up by name and
 * runs those closures as it goes. Values set before an error therefore stay set. Usage prints the
 * same list in registration order.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace base {
namespace {

// The spellings match exactly, so "tRUE" is refused, and out is left alone on a refusal.
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, v) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::ranges::find(kFalse, v) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void Flags::Text(std::string name, std::string* out, std::string help) {
  // The default is copied at registration, since parsing may overwrite *out before the usage is
  // printed.
  std::string def = *out;
  options_.push_back({std::move(name), std::move(help), std::move(def), false,
                      [out](const std::string& v) -> Status {
                        *out = v;
                        return {};
                      }});
}

void Flags::Bool(std::string name, bool* out, std::string help) {
  options_.push_back(
      {std::move(name), std::move(help), "", true, [out](const std::string& v) -> Status {
         if (!parseBool(v, *out)) return Fail("parse error");
         return {};
       }});
}

void Flags::Func(std::string name, std::function<Status(const std::string&)> set,
                 std::string help) {
  options_.push_back({std::move(name), std::move(help), "", false, std::move(set)});
}

Result<std::vector<std::string>> Flags::Parse(const std::vector<std::string>& words) {
  size_t i = 0;
  for (; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = w[1] == '-' ? 2 : 1;
    if (dashes == 2 && w.size() == 2) {
      // Steps past the "--" so that it isn't among the returned words; the break above leaves its
      // word in.
      i++;
      break;
    }
    std::string body = w.substr(dashes);
    // Refuses words such as "---x" and "-=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failf("bad flag syntax: {}", w);
    }
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first equals sign only, so "--text=a=b" sets text to "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto opt = std::ranges::find(options_, name, &Option::name);
    if (opt == options_.end()) {
      // Help is considered only after the lookup fails, which lets a program register its own "h"
      // or "help".
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Failf("flag provided but not defined: -{}", name);
    }
    if (opt->isBool) {
      if (!hasValue) value = "true";
      if (auto st = opt->set(value); !st) {
        return Failf("invalid boolean value {} for -{}: {}", Quote(value), name,
                     st.error().Message());
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= words.size()) return Failf("flag needs an argument: -{}", name);
      // Advancing i consumes the value, so the loop doesn't read it again as an option. "-text="
      // never gets here: its value is present, though empty.
      value = words[++i];
    }
    if (auto st = opt->set(value); !st) {
      return Fail(Wrap(st.error(), fmt::format("invalid value {} for -{}", Quote(value), name)));
    }
  }
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

std::string Flags::Usage(std::string_view prog) const {
  std::string out = fmt::format("Usage of {}:\n", prog);
  for (const auto& o : options_) {
    out += fmt::format("  -{}{}\n    \t{}", o.name, o.isBool ? "" : " string", o.help);
    if (!o.defaultText.empty()) out += fmt::format(" (default {})", Quote(o.defaultText));
    out += "\n";
  }
  return out;
}

}  // namespace base
