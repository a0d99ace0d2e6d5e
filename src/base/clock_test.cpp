/*
 * Checks the saturating clock arithmetic at both ends of the range, first for durations in the
 * clock's own unit, then for coarser and floating-point ones, and last against the running clock.
 * The expected values rely on a tick of one nanosecond in a signed 64-bit count.
 */
#include "base/clock.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, AddSaturatingStopsAtTheEnds) {
  const TimePoint zero{};
  // One second from each end, so that a step of 1s lands exactly on the limit and one more tick
  // would pass it.
  const TimePoint nearMax = TimePoint::max() - 1s;
  const TimePoint nearMin = TimePoint::min() + 1s;
  struct Case {
    const char* name;
    TimePoint t;
    Duration d;
    TimePoint want;
  } cases[] = {
      {"plain", zero + 5s, 3s, zero + 8s},
      {"negative", zero + 5s, -3s, zero + 2s},
      {"largest duration", zero + 1ns, Duration::max(), TimePoint::max()},
      {"just fits", nearMax, 1s, TimePoint::max()},
      {"one tick over", nearMax, 1s + 1ns, TimePoint::max()},
      {"from the end", TimePoint::max(), 1ns, TimePoint::max()},
      {"most negative", zero - 1ns, Duration::min(), TimePoint::min()},
      {"below the start", nearMin, -2s, TimePoint::min()},
      {"back from the end", TimePoint::max(), -1s, nearMax},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, as the loop shares one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddSaturating(c.t, c.d), c.want);
  }
}

TEST(Clock, CoarseDurationsSaturateInTheConversion) {
  // 9223372037 s is one second past what 64-bit nanoseconds hold: a plain
  // conversion wraps negative.
  EXPECT_EQ(SaturatingDuration(std::chrono::seconds(9223372037)), Duration::max());
  EXPECT_EQ(SaturatingDuration(std::chrono::seconds(-9223372037)), Duration::min());
  // The largest count of whole seconds that fits must come through unclamped.
  EXPECT_EQ(SaturatingDuration(std::chrono::seconds(9223372036)), std::chrono::seconds(9223372036));
  EXPECT_EQ(SaturatingDuration(std::chrono::hours(-1)), -1h);
  // Needs both clamps: the hours shrink to Duration::max(), and adding that to 1s would overflow
  // again.
  EXPECT_EQ(AddSaturating(TimePoint{} + 1s, std::chrono::hours::max()), TimePoint::max());
  // Floating-point seconds: the rounded bound itself is out of range, and
  // a NaN gives the far end rather than undefined behaviour.
  using FSec = std::chrono::duration<double>;
  EXPECT_EQ(SaturatingDuration(FSec(9223372036.854775807)), Duration::max());
  EXPECT_EQ(SaturatingDuration(FSec(-1e300)), Duration::min());
  EXPECT_EQ(SaturatingDuration(FSec(1.5)), 1500ms);
  // Every comparison with NaN is false, so !(d < hi) holds and the upper bound is returned.
  EXPECT_EQ(SaturatingDuration(FSec(std::numeric_limits<double>::quiet_NaN())), Duration::max());
}

TEST(Clock, NowPlusTheLargestIntervalIsInTheFuture) {
  const TimePoint before = Clock::now();
  EXPECT_GT(NowPlus(std::chrono::seconds(9223372036)), before);
  EXPECT_EQ(NowPlus(Duration::max()), TimePoint::max());
  EXPECT_GE(NowPlus(1s), before + 1s);
  // A negative interval must reach into the past without being clamped; the two clock readings
  // around the call bracket the result.
  const TimePoint back = NowPlus(-1s);
  EXPECT_GE(back, before - 1s);
  EXPECT_LT(back, Clock::now());
}

}  // namespace
}  // namespace wendrel::base
