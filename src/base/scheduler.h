// Timed work on one shared thread.
//
// A Scheduler keeps pieces of work each due at a point in time and runs them
// on its one thread in the order they fall due, so periodic helpers (a job's
// cancellation watcher, its log pusher) need no parked thread of their own
// between their ticks. Work that blocks (a network request) must not run on
// the scheduler's thread itself: hand it on from there (a thread pool).
//
// The thread starts with the first At and ends after `idle` without timers,
// so an idle process holds none. All methods are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"

namespace wendrel::base {

class Scheduler {
 public:
  using Id = uint64_t;

  explicit Scheduler(std::string name, Duration idle = std::chrono::seconds(30));
  // Drops the pending work and joins the thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `fn` on the scheduler's thread once `when` has come (at once when
  // it is past). Work due at the same time runs in the order it was added.
  // An exception that escapes `fn` ends the process, as in any task.
  Id At(TimePoint when, std::function<void()> fn);
  // Removes the work of `id`; true when it had not started (it then never
  // runs), false when it already ran, is running or was removed.
  bool Cancel(Id id);

  // Work waiting for its time.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace wendrel::base
