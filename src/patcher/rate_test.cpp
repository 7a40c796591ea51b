/*
 * Checks the size texts, the rate texts and the smoothed speed against tables of exact inputs and
 * wanted results. The text tests are stateless calls, while each meter test feeds one RateMeter a
 * sequence of byte counts with made-up time points. No test sleeps or reads the clock, so results
 * depend only on the gaps between those points.
 */
#include "patcher/rate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace patcher {
namespace {

// The unit is picked from the byte count before rounding, which is why 1048575 and 1073741823 show
// 1024 of the smaller unit. A negative count is below every threshold and prints as plain bytes.
TEST(Human, Sizes) {
  struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},        // 1.5: the tie goes to the even digit
      {2560, "2 KB"},        // 2.5 as well
      {3584, "4 KB"},        // 3.5
      {1048575, "1024 KB"},  // below 1 MiB stays in KB, rounded up for display
      {1048576, "1.0 MB"},
      {1048576 + 52428, "1.0 MB"},
      {1048576 * 5 / 4, "1.2 MB"},  // 1.25: tie to even
      {1048576 * 7 / 4, "1.8 MB"},  // 1.75: tie to even
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1610612736, "1.50 GB"},
      {1073741824LL + 1073741824LL / 8 * 1, "1.12 GB"},  // 1.125: tie to even
      {1073741824LL * 3 / 8 + 1073741824LL, "1.38 GB"},  // 1.375: tie to even
      {1073741824LL * 1024, "1024.00 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(human(c.bytes), c.want) << c.bytes;
    EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
  }
}

// NAN gives an empty text because the guard is written as !(rate > 0), which a comparison with NaN
// also satisfies.
TEST(Human, Rates) {
  struct {
    double rate;
    const char* want;
  } cases[] = {
      {0, ""},
      {-3, ""},
      {NAN, ""},
      {0.5, "0 B/s"},
      {1023.9, "1023 B/s"},  // truncated to whole bytes before formatting
      {3.4 * 1048576, "3.4 MB/s"},
      {1e30, "8568167686.46 GB/s"},  // clamped, not overflowed
  };
  for (const auto& c : cases) EXPECT_EQ(HumanRate(c.rate), c.want) << c.rate;
}

TEST(RateMeter, Observations) {
  using namespace std::chrono_literals;
  const auto t0 = RateMeter::Clock::time_point(1000h);
  constexpr double MiB = 1048576;
  struct Obs {
    std::chrono::nanoseconds at;
    int64_t done;
    // What Observe returns for this call; an ignored observation returns the earlier rate.
    double want;
  };
  struct {
    const char* name;
    std::vector<Obs> obs;
  } cases[] = {
      {"first accepted interval sets the rate outright",
       {{0ms, 0, 0}, {100ms, 1 << 20, 0}, {1s, 2 << 20, 2 * MiB}}},
      {"observations closer than 250 ms change nothing",
       {{0ms, 0, 0},
        {1s, 1 << 20, MiB},
        {1249ms, 50 << 20, MiB},
        {1250ms, (1 << 20) + (1 << 18), MiB}}},
      {"smoothing with a 3 s time constant",
       {{0ms, 0, 0},
        {1s, 1 << 20, MiB},
        {4s, (1 << 20) + 3 * (4 << 20), MiB + (1 - std::exp(-1.0)) * 3 * MiB}}},
      {"a count that goes backwards gives 0 and restarts",
       {{0ms, 0, 0}, {1s, 5 << 20, 5 * MiB}, {2s, 1 << 20, 0}, {3s, 2 << 20, MiB}}},
      {"a fresh meter starts with its first observation whatever the count",
       {{0ms, 7 << 20, 0}, {500ms, 8 << 20, 2 * MiB}}},
  };
  // In the 250 ms case the count at 1249ms is dropped along with its time, so 1250ms is measured
  // from 1s: 256 KiB in 0.25 s is again 1 MiB/s. In the smoothing case, 12 MiB in 3 s is 4 MiB/s,
  // and the rate moves from 1 towards 4 by 1 - 1/e of the gap.
  for (const auto& c : cases) {
    RateMeter m;
    for (const auto& o : c.obs) {
      double got = m.Observe(o.done, t0 + o.at);
      // The tolerance grows with the wanted rate; the added 1 keeps it above zero when that rate
      // is 0.
      EXPECT_NEAR(got, o.want, 1e-6 * (1 + o.want)) << c.name << " at " << o.at.count();
    }
  }
}

TEST(RateMeter, ResetStartsOver) {
  using namespace std::chrono_literals;
  const auto t0 = RateMeter::Clock::time_point(1000h);
  RateMeter m;
  m.Observe(0, t0);
  EXPECT_EQ(m.Observe(1 << 20, t0 + 1s), 1048576.0);
  m.Reset();
  EXPECT_EQ(m.rate(), 0);
  EXPECT_EQ(m.Observe(100 << 20, t0 + 2s), 0);  // first observation again, no rate from the gap
  // Measured from the count given just after the reset: 1 MiB in 1 s, unsmoothed because the rate
  // was 0.
  EXPECT_EQ(m.Observe(101 << 20, t0 + 3s), 1048576.0);
}

}  // namespace
}  // namespace patcher
