/*
 * Counts held slots under one mutex: tryAcquire compares and increments within a single lock, so
 * two threads cannot both take the last slot, and each success needs one later release.
 */
#include "runner/gate.h"

namespace wendrel::runner {

bool gate::tryAcquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (inUse_ < limit_) {
    ++inUse_;
    return true;
  }
  return false;
}

void gate::release() {
  std::lock_guard<std::mutex> l(mu_);
  --inUse_;
}

void gate::setLimit(int64_t limit) {
  std::lock_guard<std::mutex> l(mu_);
  limit_ = limit;
}

int64_t gate::inUse() const {
  std::lock_guard<std::mutex> l(mu_);
  return inUse_;
}

int64_t gate::limit() const {
  std::lock_guard<std::mutex> l(mu_);
  return limit_;
}

}  // namespace wendrel::runner
