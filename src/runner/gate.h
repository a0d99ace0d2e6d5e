// gate: the counting limiter of a claim lane.
//
// A slot is held from a successful tryAcquire until its release; the owner
// is first the lane, then the job task it hands the job to. The limit may be
// changed at any time (setLimit); slots already held stay held, and
// tryAcquire fails until enough of them are released. A new gate has limit 0.
// All methods are safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>

namespace wendrel::runner {

class gate {
 public:
  gate() = default;
  explicit gate(int64_t limit) : limit_(limit) {}
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;

  // Takes a slot when one is free; never waits.
  bool tryAcquire();
  // Gives a slot back.
  void release();
  // Replaces the limit (64-bit, like the service's maxConcurrent).
  void setLimit(int64_t limit);

  int64_t inUse() const;
  int64_t limit() const;

 private:
  mutable std::mutex mu_;
  int64_t inUse_ = 0;
  int64_t limit_ = 0;
};

}  // namespace wendrel::runner
