// The monotonic clock every wait of the runner is measured on, and
// saturating arithmetic on it.
//
// Configured intervals reach about 292 years (the largest count of seconds
// whose nanoseconds fit 64 bits); added to the clock they would overflow
// its 64-bit count, wrap into the past and make a periodic task spin. Every
// place that adds a configured duration to a time point goes through
// AddSaturating or NowPlus, which stop at the clock's ends instead.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <ratio>

namespace wendrel::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// `d` in the clock's unit, clamped to Duration's range. Only durations at
// least as coarse as the clock's tick convert without loss.
template <class Rep, class Period>
constexpr Duration SaturatingDuration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::ratio_greater_equal_v<Period, Duration::period>, "finer than the clock's tick");
  using D = std::chrono::duration<Rep, Period>;
  constexpr D hi = std::chrono::duration_cast<D>(Duration::max());
  constexpr D lo = std::chrono::duration_cast<D>(Duration::min());
  if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
    // The bounds are rounded in floating point and may lie just outside
    // the clock's range: only values strictly inside convert.
    if (!(d < hi)) return Duration::max();
    if (!(d > lo)) return Duration::min();
  } else {
    if (d > hi) return Duration::max();
    if (d < lo) return Duration::min();
  }
  return std::chrono::duration_cast<Duration>(d);
}

// t + d, clamped to [TimePoint::min(), TimePoint::max()].
constexpr TimePoint AddSaturating(TimePoint t, Duration d) {
  const Duration since = t.time_since_epoch();
  if (d > Duration::zero() && since > Duration::max() - d) return TimePoint::max();
  if (d < Duration::zero() && since < Duration::min() - d) return TimePoint::min();
  return t + d;
}
template <class Rep, class Period>
constexpr TimePoint AddSaturating(TimePoint t, std::chrono::duration<Rep, Period> d) {
  return AddSaturating(t, SaturatingDuration(d));
}

// Clock::now() + d, clamped: the deadline `d` from now.
template <class Rep, class Period>
TimePoint NowPlus(std::chrono::duration<Rep, Period> d) {
  return AddSaturating(Clock::now(), SaturatingDuration(d));
}

}  // namespace wendrel::base
