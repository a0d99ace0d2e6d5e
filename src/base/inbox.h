// Work handed to a thread while it waits.
//
// A thread that only waits for something (a job's thread waiting for its
// child process) can make other short work of its own meanwhile: parked in
// ServeUntilReadable, it runs the pieces posted to its inbox one after
// another. While nobody is parked there, Post hands the piece to a fallback
// runner instead (a thread pool), so a piece never waits for the inbox's
// thread to come back. A job uses this to make its periodic ticks (log posts,
// status polls) on its own thread while its script runs, so they cost no
// other thread.
//
// The inbox travels in a context (WithInbox), so code deep inside a job finds
// its job's inbox where it waits. All methods are safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::base {

class Waker;

class Inbox {
 public:
  using Runner = std::function<void(std::function<void()>)>;

  // `fallback` runs the pieces nobody is parked to take.
  explicit Inbox(Runner fallback);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Runs `fn` on the parked thread, or through the fallback when no thread
  // is parked. An exception that escapes `fn` ends the process, as in any
  // pooled task.
  void Post(std::function<void()> fn);

  // Parks the calling thread until `fd` is readable, making the posted work
  // meanwhile. `fd` is looked at again before each piece, so its readiness
  // is noticed at most one piece late; pieces still waiting then go to the
  // fallback. When another thread is parked already, this one only waits.
  // Fails only when poll(2) does.
  Error ServeUntilReadable(int fd);

 private:
  Runner fallback_;
  std::mutex mu_;
  const Waker* parked_ = nullptr;  // the parked thread's wake-up, under mu_
  std::deque<std::function<void()>> queue_;
};

// A context that carries `inbox`; InboxOf finds it, or nullptr.
Context WithInbox(const Context& parent, std::shared_ptr<Inbox> inbox);
Inbox* InboxOf(const Context& ctx);

}  // namespace wendrel::base
