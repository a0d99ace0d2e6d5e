// gate: the counting limiter of a claim lane.
//
// A slot is held from a successful tryAcquire until its release; the owner
// is first the lane, then the job task it hands the job to. The limit may be
// changed at any time (setLimit); slots already held stay held, and
// tryAcquire fails until enough of them are released. A new gate has limit 0.
// All methods are safe for concurrent use.
#pragma once

#include <mutex>

namespace wendrel::runner {

class gate {
 public:
  gate() = default;
  explicit gate(int limit) : limit_(limit) {}
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;

  // Takes a slot when one is free; never waits.
  bool tryAcquire();
  // Gives a slot back.
  void release();
  // Replaces the limit.
  void setLimit(int limit);

  int inUse() const;
  int limit() const;

 private:
  mutable std::mutex mu_;
  int inUse_ = 0;
  int limit_ = 0;
};

}  // namespace wendrel::runner
