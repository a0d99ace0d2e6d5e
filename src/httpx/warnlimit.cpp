/*
 * Limits repeated warnings with one locked map from key to the time of the last permitted warning
 * and the number held back since; two process-wide limiters are built from it.
 */
#include "httpx/warnlimit.h"

#include <memory>

namespace wendrel::httpx {

bool WarnLimiter::Allow(const std::string& key, base::TimePoint now, int* suppressed) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = seen_.find(key);
  // A refusal leaves `last` alone, so the interval runs from the last permitted warning. At 60 s:
  // allowed at 0, held back at 59, allowed at 60 with a count of 1.
  if (it != seen_.end() && now - it->second.last < every_) {
    ++it->second.suppressed;
    return false;
  }
  if (suppressed != nullptr) *suppressed = it != seen_.end() ? it->second.suppressed : 0;
  if (it == seen_.end() && len() >= max_) {
    evict(now);
    it = seen_.end();
  }
  seen_[key] = warnState{now, 0};
  return true;
}

void WarnLimiter::evict(base::TimePoint now) {
  for (auto it = seen_.begin(); it != seen_.end();) it = now - it->second.last >= every_ ? seen_.erase(it) : ++it;
  // Stops one below `max_`, which leaves room for the key Allow inserts next.
  while (len() >= max_ && !seen_.empty()) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    seen_.erase(oldest);
  }
}

std::unique_ptr<WarnLimiter> NewWarnLimiter(base::Duration every, int max) {
  return std::make_unique<WarnLimiter>(every, max);
}

namespace {
constexpr base::Duration kWarnEvery = std::chrono::seconds(60);
constexpr int kWarnMaxKeys = 256;
// Built when the process starts and kept until _exit.
WarnLimiter* const requestLimiter = NewWarnLimiter(kWarnEvery, kWarnMaxKeys).release();
WarnLimiter* const signatureLimiter = NewWarnLimiter(kWarnEvery, kWarnMaxKeys).release();
}  // namespace

WarnLimiter& RequestWarnLimiter() { return *requestLimiter; }
WarnLimiter& SignatureWarnLimiter() { return *signatureLimiter; }

}  // namespace wendrel::httpx
