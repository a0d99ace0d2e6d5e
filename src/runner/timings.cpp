/*
 * Keeps one process-wide set of timings, without a lock, built on first use.
 */
#include "runner/timings.h"

namespace wendrel::runner {

namespace {
RunnerTimings& store() {
  static RunnerTimings t;
  return t;
}
}  // namespace

const RunnerTimings& Timings() { return store(); }
void SetTimings(const RunnerTimings& t) { store() = t; }

}  // namespace wendrel::runner
