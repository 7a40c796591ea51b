#include "base/relpath.h"

#include "base/strings.h"

namespace base {

namespace {

// The names Windows gives to devices, in every folder and whatever the extension: "NUL.txt"
// opens the null device, and through the \\?\ form such a file can be made but not removed from
// Explorer. The superscript digits are devices on current Windows too.
bool deviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string up = ToLower(stem);
  for (const char* d : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (up == d) return true;
  }
  if (up.size() < 4 || (!HasPrefix(up, "com") && !HasPrefix(up, "lpt"))) return false;
  std::string_view digit = std::string_view(up).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" ||
         digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// Windows drops trailing dots and spaces from a name: "data.grf." is "data.grf" there.
bool windowsTail(std::string_view component) {
  return component != "." && !component.empty() &&
         (component.back() == '.' || component.back() == ' ');
}

std::string windowsSpelling(const std::vector<std::string>& comps) {
  std::vector<std::string> out;
  for (std::string c : comps) {
    if (c != ".") {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
    }
    out.push_back(std::move(c));
  }
  return base::Join(out, "/");
}

std::string normalise(std::string_view name) {
  std::string p = ReplaceAll(std::string(TrimSpace(name)), "\\", "/");
  if (HasPrefix(p, "./")) p.erase(0, 2);
  return p;
}

}  // namespace

std::optional<RelPath> RelPath::Parse(std::string_view name) {
  std::string p = normalise(name);
  // A leading "/" also covers UNC paths (\\server\share) and rooted Windows paths; ":" covers
  // drive letters, drive-relative paths and alternate data streams. A zero byte would cut the
  // name short in every system call: "..\0x" would pass here and then act as "..".
  if (p.empty() || p[0] == '/' || p.find(':') != std::string::npos ||
      p.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (const std::string& c : Split(p, '/')) {
    if (c.empty() || c == "..") return std::nullopt;
    // Checked on every build: patches are made for Windows clients wherever they are made.
    if (windowsTail(c) || deviceName(c)) return std::nullopt;
  }
  return RelPath(std::move(p));
}

std::string WindowsNameProblem(std::string_view name) {
  const std::string p = normalise(name);
  if (p.empty() || p[0] == '/' || p.find_first_of(std::string_view(":\0", 2)) != std::string::npos)
    return "";
  const std::vector<std::string> comps = Split(p, '/');
  for (const std::string& c : comps) {
    if (c.empty() || c == "..") return "";
  }
  for (const std::string& c : comps) {
    if (deviceName(c)) return Quote(c) + " is a device on Windows";
  }
  for (const std::string& c : comps) {
    if (windowsTail(c)) {
      return "a name ending in a dot or a space, which Windows would write as " +
             Quote(windowsSpelling(comps));
    }
  }
  return "";
}

std::string_view RelPath::Leaf() const {
  std::string_view v = p_;
  if (auto slash = v.rfind('/'); slash != std::string_view::npos) v.remove_prefix(slash + 1);
  return v;
}

std::string_view RelPath::Parent() const {
  std::string_view v = p_;
  auto slash = v.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : v.substr(0, slash);
}

std::string Join(std::string_view dir, const RelPath& rel) { return JoinOwn(dir, rel.str()); }

std::string JoinOwn(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace base
