// Context: cancellation, deadlines and request-scoped values, after Go's
// context package.
//
// A Context is a cheap, copyable handle to an immutable node in a tree. A
// node ends when it is cancelled, when its deadline passes, or when its
// parent ends; the end is sticky and carries an error (Err(): Canceled or
// DeadlineExceeded) and an optional cause (Cause()). Everything here is
// thread-safe. Deadlines are fired by one process-wide timer thread, started
// the first time a deadline is set.
//
// Blocking code never polls a context: it waits on Done() or registers an
// OnDone callback that wakes it (closes a socket, kills a child, wakes curl).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace wendrel::base {

// Go's context.Canceled ("context canceled") and context.DeadlineExceeded
// ("context deadline exceeded"). Err() returns exactly these (match with Is).
extern const Error Canceled;
extern const Error DeadlineExceeded;

namespace detail {
struct CtxNode;
}

// A typed value key. Declare one per kind of value, at namespace scope:
//   inline const base::ContextKey<RunLogPtr> kRunLogKey{"runlog"};
// Keys compare by address.
template <class T>
struct ContextKey {
  const char* name;
};

// RAII registration of an OnDone callback; destroying it unregisters the
// callback (and waits if it is running on another thread right now).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  // Unregisters now. Returns true if the callback had not run (and now never will).
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<detail::CtxNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Background(): never ends, no values, no deadline.
  static Context Background();

  // The nil error while alive; Canceled or DeadlineExceeded once ended.
  Error Err() const;
  // The cause given to the cancel function or deadline, else Err().
  Error Cause() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this node and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends or `d` passes; true if it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // Blocks until the context ends (forever for Background()).
  void Wait() const;

  // Runs `cb` once when the context ends, on the thread that ends it (or at
  // once, on this thread, when it has already ended). Callbacks must be short
  // and must not block; they must not destroy their own registration.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb) const;

  // The value stored under `key` by this node or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  // Internal.
  explicit Context(std::shared_ptr<detail::CtxNode> n) : node_(std::move(n)) {}
  const std::shared_ptr<detail::CtxNode>& node() const { return node_; }

 private:
  const void* lookup(const void* key) const;
  std::shared_ptr<detail::CtxNode> node_;
};

// Cancels its context with Canceled (and an optional cause). Safe to call
// many times and from any thread; only the first call has an effect.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CtxNode> n) : node_(std::move(n)) {}
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<detail::CtxNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Error cause = {});
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Error cause = {});
// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

namespace detail {
Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> v);
}
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for `d` unless `ctx` ends first. Returns true when it slept the whole
// time, false when the context ended.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace wendrel::base
