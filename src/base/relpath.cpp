#include "base/relpath.h"

#include "base/strings.h"

namespace base {

std::optional<RelPath> RelPath::Parse(std::string_view name) {
  std::string p = ReplaceAll(std::string(TrimSpace(name)), "\\", "/");
  if (HasPrefix(p, "./")) p.erase(0, 2);
  // A leading "/" also covers UNC paths (\\server\share) and rooted Windows paths; ":" covers
  // drive letters, drive-relative paths and alternate data streams. A zero byte would cut the
  // name short in every system call: "..\0x" would pass here and then act as "..".
  if (p.empty() || p[0] == '/' || p.find(':') != std::string::npos ||
      p.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (const std::string& c : Split(p, '/')) {
    if (c.empty() || c == "..") return std::nullopt;
  }
  return RelPath(std::move(p));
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
