#include "launcherfile/launcherfile.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace launcherfile {

namespace {

// The names the launcher's own files begin with, as Windows spells them for a short name.
constexpr std::string_view kOwnStems[] = {"ZORVARO-LAUNCHER", "TOLVANEX"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view withoutTail(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A short name as Windows makes them: up to six characters of the long name, "~" and a number,
// then up to three characters of the extension. Once a folder holds several such names
// Windows switches to two characters, four hexadecimal digits, "~" and a digit.
struct Short {
  std::string stem;   // before the "~", upper case
  std::string ext;    // upper case, may be empty
  size_t digits = 0;  // of the number after the "~"
  bool hashed = false;
};

std::optional<Short> shortShape(std::string_view name) {
  const std::string up = upper(name);
  const size_t dot = up.find('.');
  if (dot != std::string::npos && up.find('.', dot + 1) != std::string::npos) return std::nullopt;
  const std::string base = up.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : up.substr(dot + 1);
  const size_t tilde = base.rfind('~');
  if (base.size() > 8 || ext.size() > 3 || tilde == std::string::npos || tilde == 0 ||
      tilde + 1 == base.size()) {
    return std::nullopt;
  }
  for (size_t i = tilde + 1; i < base.size(); i++) {
    if (base[i] < '0' || base[i] > '9') return std::nullopt;
  }
  Short s{base.substr(0, tilde), ext, base.size() - tilde - 1};
  s.hashed = s.stem.size() == 6 && isHex(s.stem[2]) && isHex(s.stem[3]) && isHex(s.stem[4]) &&
             isHex(s.stem[5]);
  return s;
}

// The long name's base and extension as they go into a short name: upper case, spaces and
// every dot but the last dropped, characters a short name cannot hold turned into "_".
struct LongParts {
  std::string base, ext;
};

LongParts longParts(std::string_view name) {
  const std::string up = upper(name);
  const size_t lastDot = up.rfind('.');
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == ' ' || c == '.') continue;
      out += (static_cast<unsigned char>(c) >= 0x80 ||
              std::string_view("+,;=[]").find(c) != std::string_view::npos)
                 ? '_'
                 : c;
    }
    return out;
  };
  if (lastDot == std::string::npos || lastDot == 0) return {clean(up), ""};
  return {clean(up.substr(0, lastDot)), clean(up.substr(lastDot + 1)).substr(0, 3)};
}

// A long name that already fits 8.3 gets no separate short name.
bool fits83(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos)
    return false;
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  for (char c : name) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80 ||
        std::string_view("+,;=[]").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Only the exact stem Windows would write counts: as much of the long name as the number
// leaves room for, at most six characters.
bool stemMatches(const Short& s, const std::string& longBase) {
  if (s.hashed && longBase.size() >= 2 && s.stem.compare(0, 2, longBase, 0, 2) == 0) return true;
  const size_t want = std::min({size_t{6}, 7 - s.digits, longBase.size()});
  return s.stem.size() == want && longBase.compare(0, want, s.stem) == 0;
}

bool sameComponent(std::string_view name, std::string_view kept) {
  name = withoutTail(name);
  kept = withoutTail(kept);
  if (base::EqualsIgnoreCase(name, kept)) return true;
  if (fits83(kept)) return false;
  auto s = shortShape(name);
  if (!s) return false;
  const LongParts k = longParts(kept);
  return s->ext == k.ext && stemMatches(*s, k.base);
}

}  // namespace

bool Owns(std::string_view name) {
  std::string lower = base::ToLower(name);
  if (base::HasPrefix(lower, "zorvaro-launcher") || base::HasPrefix(lower, "tolvanex")) return true;
  // Any extension: the launcher's files are all named after it. Only the exact shape Windows
  // generates counts, so that game files with a "~" in their names stay installable.
  auto s = shortShape(withoutTail(name));
  if (!s) return false;
  for (std::string_view stem : kOwnStems) {
    if (stemMatches(*s, std::string(stem))) return true;
  }
  return false;
}

bool SameFile(std::string_view name, std::string_view kept) {
  const std::vector<std::string> a = base::Split(name, '/');
  const std::vector<std::string> b = base::Split(kept, '/');
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!sameComponent(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace launcherfile
