// CP949 text conversion through Windows' code page 949.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win/wide.h"

namespace platform {
namespace {

constexpr UINT kCP949 = 949;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Code page 949 has no single-byte characters above 0x7F: every such byte leads a pair.
bool isLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Strict decoding of a whole run; false when any sequence has no CP949 meaning.
bool decode(std::string_view in, std::wstring& out) {
  int n = MultiByteToWideChar(kCP949, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(kCP949, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                             out.data(), n) == n;
}

}  // namespace

std::string CP949ToUTF8(std::string_view in) {
  if (in.empty() || isASCII(in)) return std::string(in);
  std::wstring w;
  bool shaped = true;  // every high byte is a lead with a byte after it
  for (size_t i = 0; i < in.size(); i++) {
    if (static_cast<unsigned char>(in[i]) < 0x80) continue;
    if (!isLead(static_cast<unsigned char>(in[i])) || i + 1 == in.size()) {
      shaped = false;
      break;
    }
    i++;
  }
  if (shaped && decode(in, w)) return win::Narrow(w);

  // Pair by pair, with the same recovery as the Linux decoder: a bad pair whose second byte is
  // not ASCII is consumed whole; an ASCII second byte is decoded on its own.
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      size_t j = i;
      while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) j++;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (isLead(c) && i + 1 < in.size() && decode(in.substr(i, 2), w)) {
      out += win::Narrow(w);
      i += 2;
      continue;
    }
    out.append(kReplacement);
    i += isLead(c) && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 ? 2 : 1;
  }
  return out;
}

// The invariant locale's mapping: the same for every user, as a file name's key must be.
uint32_t LowerRune(uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  // Windows keeps the dotted capital I in its invariant casing; Unicode lowers it to "i".
  if (cp == 0x0130) return 'i';
  wchar_t in[2], out[4];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return cp;
}

base::Result<std::string> UTF8ToCP949(std::string_view in) {
  if (isASCII(in)) return std::string(in);
  int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                               static_cast<int>(in.size()), nullptr, 0);
  if (wn <= 0) return base::Fail("text cannot be encoded as CP949");
  std::wstring w(static_cast<size_t>(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                      w.data(), wn);
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(kCP949, WC_NO_BEST_FIT_CHARS, w.data(), wn, nullptr, 0, nullptr,
                              &usedDefault);
  if (n <= 0 || usedDefault) return base::Fail("text cannot be encoded as CP949");
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(kCP949, WC_NO_BEST_FIT_CHARS, w.data(), wn, out.data(), n, nullptr,
                      &usedDefault);
  if (usedDefault) return base::Fail("text cannot be encoded as CP949");
  return out;
}

}  // namespace platform
