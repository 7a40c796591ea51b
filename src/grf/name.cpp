/*
 * Turns entry names into two forms: a comparison key and the bytes a table stores. Both walk the
 * name one code point at a time; Key folds case and separators and returns UTF-8, while EncodeName
 * preserves both and fails when no CP949 form is found.
 */
#include <cstdint>

#include "base/strings.h"
#include "grf/grf.h"
#include "platform/platform.h"

namespace grf {
namespace {

// Appends cp as UTF-8, its size picked by range: 0xAC00 takes three bytes, EA B0 80.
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

uint32_t lowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return platform::LowerRune(cp);
}

const base::Error kNotCP949("name cannot be encoded as CP949");

}  // namespace

// Names differing only in case or slash direction share a key: "Data/A.TXT" and "data\a.txt" both
// give the latter.
std::string Key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    i += base::DecodeRune(name, i, cp);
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
    i += base::DecodeRune(name, i, cp);
    // Each character must fit one byte: U+00C0 U+00AF becomes C0 AF.
    if (cp > 0xFF) return base::Fail(kNotCP949);
    bytes += static_cast<char>(cp);
  }
  // Decoding serves only as validation; U+FFFD in the result rejects the bytes.
  if (platform::CP949ToUTF8(bytes).find("\xEF\xBF\xBD") != std::string::npos)
    return base::Fail(kNotCP949);
  return bytes;
}

}  // namespace grf
