#include "base/errno_text.h"
#include "base/task.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace wendrel::base {

namespace {
struct TaskState {
  std::string name;
  std::function<void()> fn;
  pthread_t thread{};
  bool joined = false;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// An exception escaping a task body is a crash: print it with the task's
// name (as Go prints an unrecovered panic with its goroutine) and end the
// process with status 2 without running static destructors.
[[noreturn]] void crash(const std::string& task, const char* what) {
  std::string msg = "panic: ";
  msg += what;
  msg += "\n\ntask ";
  msg += task;
  msg += " [running]\n";
  // write(2) directly: stdio may be locked by the thread that crashed.
  const char* p = msg.data();
  size_t left = msg.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  _exit(2);
}

void* taskMain(void* arg) {
  // The thread owns one reference to the state for its whole life.
  auto* holder = static_cast<std::shared_ptr<TaskState>*>(arg);
  std::shared_ptr<TaskState> st = std::move(*holder);
  delete holder;
  // Named from inside: naming another thread costs the creator a write to
  // /proc on every start.
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  try {
    std::function<void()> fn = std::move(st->fn);
    fn();
  } catch (const std::exception& e) {
    crash(st->name, e.what());
  } catch (...) {
    crash(st->name, "unknown exception");
  }
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->finished = true;
  }
  st->cv.notify_all();
  return nullptr;
}

}  // namespace

struct Task::State : TaskState {};

Task::Task(std::string name, std::function<void()> fn, TaskOptions opts) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->fn = std::move(fn);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (opts.stack_size > 0) pthread_attr_setstacksize(&attr, opts.stack_size);
  auto* holder = new std::shared_ptr<TaskState>(st_);
  int rc = pthread_create(&st_->thread, &attr, taskMain, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    st_.reset();
    throw std::runtime_error("task: cannot start thread: " + ErrnoText(rc));
  }
}

Task::Task(Task&& o) noexcept : st_(std::move(o.st_)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    st_ = std::move(o.st_);
  }
  return *this;
}

Task::~Task() { Join(); }

bool Task::joinable() const { return st_ && !st_->joined; }

void Task::Join() {
  if (!joinable()) return;
  if (pthread_equal(pthread_self(), st_->thread)) {
    // Joining itself would deadlock; the thread is left to end on its own.
    pthread_detach(st_->thread);
  } else {
    pthread_join(st_->thread, nullptr);
  }
  st_->joined = true;
}

bool Task::JoinUntil(const Context& ctx) {
  if (!joinable()) return true;
  auto st = st_;
  {
    auto reg = ctx.OnDone([st] {
      { std::lock_guard<std::mutex> l(st->mu); }
      st->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(st->mu);
    st->cv.wait(l, [&] { return st->finished || ctx.IsDone(); });
    if (!st->finished) return false;
  }
  Join();
  return true;
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
  if (n_ < 0) throw std::logic_error("sync: negative WaitGroup counter");
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return n_ == 0; });
}

bool WaitGroup::WaitCtx(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return n_ == 0 || ctx.IsDone(); });
  return n_ == 0;
}

}  // namespace wendrel::base
