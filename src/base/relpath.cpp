#include "base/relpath.h"

#include <algorithm>
#include <vector>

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
  return ReplaceAll(std::string(TrimSpace(name)), "\\", "/");
}

// ---- Letter case as Windows compares it

// One code point of s from i on (advancing i); a byte that starts no valid UTF-8 sequence is
// taken alone, above the Unicode range so that it equals only itself.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const int n = c < 0x80             ? 0
                : (c & 0xe0) == 0xc0 ? 1
                : (c & 0xf0) == 0xe0 ? 2
                : (c & 0xf8) == 0xf0 ? 3
                                     : -1;
  if (n == 0) {
    i++;
    return c;
  }
  char32_t cp = c & (0x7f >> (n + 1));
  bool ok = n > 0 && i + n < s.size();
  for (int k = 1; ok && k <= n; k++) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    ok = (d & 0xc0) == 0x80;
    cp = cp << 6 | (d & 0x3f);
  }
  if (!ok) return 0x110000 + static_cast<unsigned char>(s[i++]);
  i += n + 1;
  return cp;
}

// Windows compares names by upper-casing both with its table; this is that mapping for the
// scripts a name of the game's or the launcher's could be written in, plus the few letters whose
// upper case is plain ASCII (the dotless i, the long s) or that stand for an ASCII letter (the
// Kelvin sign), so that no such letter spells a kept name past the check.
char32_t upperCase(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0x80) return c;
  if ((c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 0x20;
  if (c == 0xff) return 0x178;
  if (c == 0x131) return 'I';
  if (c == 0x17f) return 'S';
  if (c == 0x212a) return 'K';
  if (c == 0x212b) return 0xc5;
  if ((c >= 0x100 && c <= 0x12f) || (c >= 0x132 && c <= 0x137) || (c >= 0x14a && c <= 0x177))
    return c & ~char32_t{1};
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) return (c & 1) ? c : c - 1;
  if (c == 0x3c2) return 0x3a3;
  if ((c >= 0x3b1 && c <= 0x3c1) || (c >= 0x3c3 && c <= 0x3cb)) return c - 0x20;
  if (c >= 0x430 && c <= 0x44f) return c - 0x20;
  if (c >= 0x450 && c <= 0x45f) return c - 0x50;
  if (c >= 0xff41 && c <= 0xff5a) return c - 0x20;
  return c;
}

bool sameLetters(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (upperCase(nextCodePoint(a, i)) != upperCase(nextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// ---- Short names

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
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
  const std::string up = upperASCII(name);
  const size_t dot = up.find('.');
  if (dot != std::string::npos && up.find('.', dot + 1) != std::string::npos) return std::nullopt;
  const std::string stem = up.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : up.substr(dot + 1);
  const size_t tilde = stem.rfind('~');
  if (stem.size() > 8 || ext.size() > 3 || tilde == std::string::npos || tilde == 0 ||
      tilde + 1 == stem.size()) {
    return std::nullopt;
  }
  for (size_t i = tilde + 1; i < stem.size(); i++) {
    if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
  }
  Short s{stem.substr(0, tilde), ext, stem.size() - tilde - 1};
  s.hashed = s.stem.size() == 6 && isHex(s.stem[2]) && isHex(s.stem[3]) && isHex(s.stem[4]) &&
             isHex(s.stem[5]);
  return s;
}

// The long name's stem and extension as they go into a short name: upper case, spaces and
// every dot but the last dropped, characters a short name cannot hold turned into "_".
struct LongParts {
  std::string stem, ext;
};

LongParts longParts(std::string_view name) {
  const std::string up = upperASCII(name);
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
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3) return false;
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
bool stemMatches(const Short& s, const std::string& longStem) {
  if (s.hashed && longStem.size() >= 2 && s.stem.compare(0, 2, longStem, 0, 2) == 0) return true;
  const size_t want = std::min({size_t{6}, 7 - s.digits, longStem.size()});
  return s.stem.size() == want && longStem.compare(0, want, s.stem) == 0;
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
  std::vector<std::string> kept;
  for (std::string& c : Split(p, '/')) {
    if (c.empty() || c == "..") return std::nullopt;
    // Checked on every build: patches are made for Windows clients wherever they are made.
    if (windowsTail(c) || deviceName(c)) return std::nullopt;
    // Every system resolves "." to the folder it stands in; left in, it would give one file
    // many names.
    if (c != ".") kept.push_back(std::move(c));
  }
  if (kept.empty()) return std::nullopt;
  return RelPath(base::Join(kept, "/"));
}

bool IsShortNameOf(std::string_view component, std::string_view longName, bool anyExtension) {
  if (!anyExtension && fits83(longName)) return false;
  auto s = shortShape(component);
  if (!s) return false;
  const LongParts l = longParts(longName);
  return (anyExtension || s->ext == l.ext) && stemMatches(*s, l.stem);
}

bool SameFile(const RelPath& a, const RelPath& b) {
  const std::vector<std::string> x = Split(a.str(), '/');
  const std::vector<std::string> y = Split(b.str(), '/');
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); i++) {
    if (sameLetters(x[i], y[i]) || IsShortNameOf(x[i], y[i]) || IsShortNameOf(y[i], x[i])) continue;
    return false;
  }
  return true;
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
