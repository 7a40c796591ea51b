/*
 * Converts between RFC 3339 text and Time, and reads the system clock. Parsing checks fixed
 * positions, turns the local date into a day count and subtracts the zone offset; formatting adds
 * the offset back and reverses the day count. Both date helpers count years from March, which puts
 * the leap day at a year's end.
 */
#include "base/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // January and February are months 10 and 11 of the year before. For 1970-01-01, doy is 306 and
  // the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes leap days out before dividing: the era's last day, 146096, becomes 145999, and 145999 /
  // 365 is year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not an RFC 3339 time", Quote(s)); };
  int Y, M, D, h, mi, se;
  // The size test guards the indexing after it; 20 is the length of the shortest form, with no
  // fraction and a "Z".
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // M is checked before it indexes kDays. A second of 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t frac = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are dropped, not rounded; shorter fractions are padded, so ".5"
      // gives 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        n++;
      }
      i++;
    }
    if (i == start) return bad();
    while (n < 9) {
      frac *= 10;
      n++;
    }
    nsec = static_cast<int32_t>(frac);
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    off = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    off = oh * 60 + om;
    if (s[i] == '-') off = -off;
  } else {
    return bad();
  }
  Time t;
  // Local time minus offset: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  t.sec = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
          mi * 60 + se - static_cast<int64_t>(off) * 60;
  t.nsec = nsec;
  t.offset_min = off;
  t.valid = true;
  return t;
}

std::string FormatRFC3339(const Time& t) {
  int64_t local = t.sec + static_cast<int64_t>(t.offset_min) * 60;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 becomes day -1, second
  // 86399.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (t.nsec != 0) {
    // Nine digits keep the leading zeros: 50000000 gives "050000000", then "05".
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_min == 0) {
    out += "Z";
  } else {
    // The sign is written apart, since -30 minutes has an hour part of 0 that would lose it.
    int32_t a = t.offset_min < 0 ? -t.offset_min : t.offset_min;
    out += fmt::format("{}{:02}:{:02}", t.offset_min < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace base
