// Named threads with an explicit owner.
//
// Every thread of the process starts here. A Task names its thread (the name
// shows in /proc and in panic reports), and owns it: the owner joins it with
// Join() or by destroying the Task. An exception that escapes a task's body
// is a crash, as an unrecovered panic is in Go: it is printed with the task's
// name and the process ends with status 2. Tasks that must survive a panic
// recover inside their body (logging::Recover).
//
// Threads inherit the creating thread's signal mask: main blocks SIGINT and
// SIGTERM before it starts any task, so only the signal reader sees them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>

#include "base/context.h"

namespace wendrel::base {

struct TaskOptions {
  // Stack size of the thread; 0 keeps the system default.
  size_t stack_size = 0;
};

class Task {
 public:
  Task() = default;
  // Starts `fn` on a new thread named `name` (at most 15 bytes are kept).
  Task(std::string name, std::function<void()> fn, TaskOptions opts = {});
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;  // joins the task it replaces
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();  // joins

  bool joinable() const;
  void Join();
  // Waits at most until `ctx` ends; true when the task finished (and is joined).
  bool JoinUntil(const Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Go's sync.WaitGroup: Add before starting work, Done when it ends, Wait for zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero or `ctx` ends; true when it reached zero.
  bool WaitCtx(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Go's sync.Once-like helper is std::call_once; nothing here.

}  // namespace wendrel::base
