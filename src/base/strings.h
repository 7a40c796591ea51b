// Small text helpers shared by every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The %q form of messages: double quotes, with quotes, backslashes and non-printable bytes
// escaped C-style (\n, \t, \xNN; valid UTF-8 above ASCII is kept as is).
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into cp and returns its length; an invalid or cut-off
// sequence gives U+FFFD for one byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Trims ASCII and Unicode white space (UTF-8) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);                        // ASCII only
bool EqualsIgnoreCase(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Lower-case hexadecimal of bytes.
std::string Hex(std::string_view bytes);
// Percent-encodes every byte but ASCII letters, digits, "-._~" and the bytes of keep (%XX in
// upper case), as URL paths and queries want.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
// Parses a whole decimal signed 64-bit integer ("-12"); false on anything else.
bool ParseInt64(std::string_view s, long long& out);

}  // namespace base
