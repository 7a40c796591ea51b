// Transfer speed and size texts for progress displays.
//
// A RateMeter belongs to one transfer and one thread; it has no lock. Its zero value is a fresh
// meter, and resetting it means assigning a fresh one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace patcher {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Records that `done` bytes have been handled at `now` and gives the smoothed bytes per
  // second. Observations closer than 250 ms to the last accepted one are ignored, so callers
  // may observe after every piece without cost.
  double Observe(int64_t done, Clock::time_point now);
  void Reset() { *this = RateMeter{}; }
  double rate() const { return rate_; }

 private:
  std::optional<Clock::time_point> last_;  // unset until the first observation
  int64_t prev_ = 0;
  double rate_ = 0;
};

// "1023 B", "2 KB", "1.0 MB", "1.50 GB": binary units, ties rounded to the even digit.
std::string human(int64_t bytes);
inline std::string HumanBytes(int64_t bytes) { return human(bytes); }
// "3.4 MB/s"; empty for a rate of zero or less, so a display shows nothing until there is one.
std::string HumanRate(double bytesPerSecond);

}  // namespace patcher
