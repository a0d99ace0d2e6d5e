// A warning rate limiter keyed by text: at most one warning per key per
// interval, tracking at most `max` keys. The package builds two at start-up
// for handlers that warn about repeated caller mistakes; none uses them yet.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace wendrel::httpx {

class WarnLimiter {
 public:
  WarnLimiter(base::Duration every, int max) : every_(every), max_(max) {}
  WarnLimiter(const WarnLimiter&) = delete;
  WarnLimiter& operator=(const WarnLimiter&) = delete;

  // True when a warning for `key` may be written now; `suppressed` gets the
  // number of warnings held back for it since the last one written.
  bool Allow(const std::string& key, base::TimePoint now, int* suppressed);

 private:
  struct warnState {
    base::TimePoint last;
    int suppressed = 0;
  };
  // Drops keys whose interval has passed, then the oldest while over `max_`.
  void evict(base::TimePoint now);
  int len() const { return static_cast<int>(seen_.size()); }

  base::Duration every_;
  int max_;
  std::mutex mu_;
  std::map<std::string, warnState> seen_;
};

// Builds a limiter of one warning per `every` for at most `max` keys.
std::unique_ptr<WarnLimiter> NewWarnLimiter(base::Duration every, int max);

// The two limiters built when the process starts (60 s, 256 keys each).
WarnLimiter& RequestWarnLimiter();
WarnLimiter& SignatureWarnLimiter();

}  // namespace wendrel::httpx
