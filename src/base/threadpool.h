// Threads kept and reused for pieces of work that each need a thread of
// their own (a job task, a stream reader).
//
// Starting and ending a thread per piece is a large share of a short
// piece's cost (thread start, stack set-up, and the release of the stack on
// exit, which interrupts every CPU the process runs on). A pool thread that
// finished its work waits up to `idle` for the next piece and then ends, so
// an idle process holds no pool threads.
//
// Go never waits: when no thread is idle it starts one, so a piece never
// queues behind another (a piece may block as long as it likes). A thread
// that ends lets go of itself, so nobody has to join it. All methods are
// safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"

namespace wendrel::base {

class ThreadPool {
 public:
  // Threads are named `name` and get `stack_size` bytes of stack (0: the
  // system default).
  ThreadPool(std::string name, Duration idle, size_t stack_size = 0);
  // Drain().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `fn` on an idle thread of the pool, or on a new one. An exception
  // that escapes `fn` ends the process, as in any task.
  void Go(std::function<void()> fn);

  // Waits for the work handed in so far to finish and for every thread to
  // end (idle ones at once). The pool stays usable.
  void Drain();

  // Threads alive, busy or idle.
  size_t threads() const;
  // Threads waiting for work.
  size_t idle() const;
  // Threads started since the pool was made.
  size_t started() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace wendrel::base
