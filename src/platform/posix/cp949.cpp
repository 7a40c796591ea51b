// CP949 text conversion through glibc's iconv.
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <memory>

#include "platform/platform.h"

namespace platform {
namespace {

// One conversion descriptor per thread and direction: iconv_t keeps shift state and may not
// be shared between threads, and opening one per name would dominate reading a large table.
class Converter {
 public:
  Converter(const char* to, const char* from, const char* fallbackFrom, const char* fallbackTo) {
    cd_ = iconv_open(to, from);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) cd_ = iconv_open(fallbackTo, fallbackFrom);
  }
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd_;
  }

 private:
  iconv_t cd_;
};

Converter& decoder() {
  thread_local Converter c("UTF-8", "CP949", "EUC-KR", "UTF-8");
  return c;
}
Converter& encoder() {
  thread_local Converter c("CP949", "UTF-8", "UTF-8", "EUC-KR");
  return c;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Converts in through conv, appending to out. At an invalid or cut-off sequence, skip is
// given the rest of the input and answers how many bytes to pass over (after writing any
// stand-in of its own), or 0 to give up, which makes convert answer false.
template <class Skip>
bool convert(Converter& conv, std::string_view in, std::string& out, Skip skip) {
  iconv_t cd = conv.get();
  char buf[1024];
  auto* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    size_t n = skip(std::string_view(src, left));
    if (n == 0) return false;
    src += n;
    left -= n;
    conv.get();
  }
  return true;
}

}  // namespace

// glibc's C.UTF-8 locale carries the Unicode simple case mappings and, unlike the process
// locale, does not depend on the user's environment.
uint32_t LowerRune(uint32_t cp) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (loc == locale_t(0)) return cp;
  auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return lower <= 0x10FFFF ? lower : cp;
}

std::string CP949ToUTF8(std::string_view in) {
  if (isASCII(in)) return std::string(in);
  Converter& conv = decoder();
  if (!conv.ok()) return std::string(in);
  std::string out;
  convert(conv, in, out, [&out](std::string_view rest) -> size_t {
    // Like the WHATWG decoder, a bad pair whose second byte is not ASCII is consumed whole; an
    // ASCII second byte is decoded on its own.
    auto lead = static_cast<unsigned char>(rest[0]);
    out.append(kReplacement);
    if (lead >= 0x81 && lead <= 0xFE && rest.size() >= 2 &&
        static_cast<unsigned char>(rest[1]) >= 0x80)
      return 2;
    return 1;
  });
  return out;
}

base::Result<std::string> UTF8ToCP949(std::string_view in) {
  if (isASCII(in)) return std::string(in);
  Converter& conv = encoder();
  if (!conv.ok()) return base::Fail("no CP949 converter available");
  std::string out;
  if (!convert(conv, in, out, [](std::string_view) -> size_t { return 0; })) {
    return base::Fail("text cannot be encoded as CP949");
  }
  return out;
}

}  // namespace platform
