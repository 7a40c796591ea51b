#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "grf/grf.h"
#include "platform/platform.h"

namespace grf {
namespace {

// Decodes one UTF-8 sequence at s[i] into cp and returns its length; an invalid sequence
// gives U+FFFD for one byte.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  uint32_t v = cp;
  if (i + n <= s.size()) {
    size_t k = 1;
    for (; k < n; k++) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) break;
      v = (v << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (k == n && v >= kMin[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
      cp = v;
      return n;
    }
  }
  cp = 0xFFFD;
  return 1;
}

void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings and, unlike the process
// locale, does not depend on the user's environment.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

uint32_t lowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicodeLocale();
  if (loc == locale_t(0)) return cp;
  auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return lower <= 0x10FFFF ? lower : cp;
}

const base::Error kNotCP949("name cannot be encoded as CP949");

}  // namespace

std::string Key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    i += decodeRune(name, i, cp);
    if (cp == '/') cp = '\\';
    appendRune(out, lowerRune(cp));
  }
  return out;
}

base::Result<std::string> EncodeName(std::string_view name) {
  // A zero byte would end the name early inside the table and shift every later record.
  if (name.find('\0') != std::string_view::npos) return base::Fail(kNotCP949);
  if (auto cp949 = platform::UTF8ToCP949(name)) return cp949;

  // Some tools show CP949 bytes as Latin-1 text, one character per byte: undo that.
  std::string bytes;
  bytes.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    i += decodeRune(name, i, cp);
    if (cp > 0xFF) return base::Fail(kNotCP949);
    bytes += static_cast<char>(cp);
  }
  if (platform::CP949ToUTF8(bytes).find("\xEF\xBF\xBD") != std::string::npos) return base::Fail(kNotCP949);
  return bytes;
}

}  // namespace grf
