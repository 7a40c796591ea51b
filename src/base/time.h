// RFC 3339 times as the patch server writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time with the zone offset it was written with, so that encoding gives back the
// same text. The zero value (valid == false) is "no time".
struct Time {
  int64_t sec = 0;         // Unix seconds
  int32_t nsec = 0;        // 0..999,999,999
  int32_t offset_min = 0;  // zone offset east of UTC
  bool valid = false;

  bool IsZero() const { return !valid; }
  friend bool operator==(const Time&, const Time&) = default;
};

Result<Time> ParseRFC3339(std::string_view s);
// RFC 3339 with fractional seconds only when there are any (trailing zeros dropped); "Z" for UTC.
std::string FormatRFC3339(const Time& t);
// Unix seconds now (system clock).
int64_t UnixNow();
// "2006-01-02 15:04:05" in local time, for diagnostic lines.
std::string LocalTimestamp();

}  // namespace base
