// Sums of sizes that come from outside (a server's manifest): they saturate at the 64-bit
// limits instead of overflowing, which is undefined and would turn a huge need into a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace base
