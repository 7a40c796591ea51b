#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// "유저인터페이스" (user interface) in CP949 and in UTF-8.
constexpr std::string_view kHangulCP949 =
    "\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA";
constexpr std::string_view kHangulUTF8 = "유저인터페이스";

TEST(CP949, RoundTripsHangulAndKeepsASCII) {
  EXPECT_EQ(CP949ToUTF8(kHangulCP949), kHangulUTF8);
  EXPECT_EQ(UTF8ToCP949(kHangulUTF8).value(), kHangulCP949);
  EXPECT_EQ(CP949ToUTF8("data\\texture\\a.bmp"), "data\\texture\\a.bmp");
  // An extended (UHC) syllable outside the EUC-KR core: 똠 is 0x8C 0x63.
  EXPECT_EQ(CP949ToUTF8("\x8C\x63"), "똠");
}

TEST(CP949, InvalidBytesDecodeToReplacement) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},                 // never a lead byte
      {"a\xC0", "a\uFFFD"},  // lead byte cut off at the end
      {"\xC9\x41z",
       "\uFFFD"
       "Az"},  // bad pair with an ASCII second byte
      {"\xC9\xFF"
       "z",
       "\uFFFD"
       "z"},                                   // bad pair consumed whole
      {"\xC0\xAF\x80\xC0\xFA", "유\uFFFD저"},  // decoding resumes after the bad byte
  };
  for (const auto& c : cases) EXPECT_EQ(CP949ToUTF8(c.in), c.want) << c.in;
}

// Archive names match without regard to case in every script the client uses, the same on
// every system and for every user.
TEST(LowerRune, UnicodeSimpleMappings) {
  struct Case {
    uint32_t in, want;
  } cases[] = {
      {'A', 'a'},       {'z', 'z'},           {0xC0, 0xE0},       {0x0391, 0x03B1},  // À, Α
      {0x0410, 0x0430}, {0xFF21, 0xFF41},                                            // А, Ａ
      {0xAC00, 0xAC00}, {0x0627, 0x0627},     {0x10400, 0x10428},  // 가, ا, 𐐀
      {0x0130, 'i'},                                               // İ
      {0xD800, 0xD800}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerRune(c.in), c.want) << std::hex << c.in;
}

TEST(CP949, EncodingFailsWithoutACP949Form) {
  EXPECT_FALSE(UTF8ToCP949("\u0627"));  // Arabic alef
  EXPECT_FALSE(UTF8ToCP949("a\xFF"));   // not UTF-8
}

}  // namespace
}  // namespace platform
