#include "patcher/rate.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace patcher {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(250);
constexpr double kTimeConstantSeconds = 3.0;
}  // namespace

double RateMeter::Observe(int64_t done, Clock::time_point now) {
  if (!last_) {
    last_ = now;
    prev_ = done;
    return 0;
  }
  auto interval = now - *last_;
  if (interval < kMinInterval) return rate_;
  int64_t diff = done - prev_;
  last_ = now;
  prev_ = done;
  if (diff < 0) {
    rate_ = 0;
    return 0;
  }
  double secs =
      std::chrono::duration<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval))
          .count();
  double instant = static_cast<double>(diff) / secs;
  if (rate_ == 0) {
    rate_ = instant;
  } else {
    // Smoothing by elapsed time rather than by sample keeps the time constant at 3 s however
    // often the caller observes.
    rate_ += (1 - std::exp(-secs / kTimeConstantSeconds)) * (instant - rate_);
  }
  return rate_;
}

std::string human(int64_t bytes) {
  // fmt rounds exact ties to the even digit, and these quotients are exact binary fractions.
  if (bytes >= (int64_t{1} << 30))
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1 << 30));
  if (bytes >= (int64_t{1} << 20))
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20));
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.0f} KB", static_cast<double>(bytes) / (1 << 10));
}

std::string HumanRate(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return "";
  // Truncated to whole bytes; a rate beyond the 64-bit range is clamped rather than overflowed.
  constexpr double kMax = 9.2e18;
  int64_t whole =
      bytesPerSecond >= kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(bytesPerSecond);
  return human(whole) + "/s";
}

}  // namespace patcher
