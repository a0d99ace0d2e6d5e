#include "base/threadpool.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"

namespace wendrel::base {

namespace {

// One pool thread's mailbox: Go hands it a piece of work and wakes it on its
// own condition variable, so a hand-over wakes exactly the thread it feeds.
struct worker {
  std::condition_variable cv;
  std::function<void()> work;  // guarded by the pool's lock
};

}  // namespace

// Shared by the pool and its threads: a thread that ends lets go of itself
// and still touches this state on its way out.
struct ThreadPool::State {
  std::string name;
  Duration idle{};
  size_t stackSize = 0;

  std::mutex mu;
  std::condition_variable goneCv;  // signalled when the last thread leaves
  // Waiting threads, the most recently idle last: it is handed the next
  // piece, so the threads that stay idle longest are the ones that end.
  std::vector<std::shared_ptr<worker>> idlers;
  std::list<Task> tasks;  // one per live thread
  size_t started = 0;
  int draining = 0;  // Drain calls in progress: threads end after their work

  void loop(std::list<Task>::iterator self, const std::shared_ptr<worker>& w);
};

void ThreadPool::State::loop(std::list<Task>::iterator self, const std::shared_ptr<worker>& w) {
  std::unique_lock<std::mutex> l(mu);
  while (w->work) {
    std::function<void()> fn = std::move(w->work);
    w->work = nullptr;
    l.unlock();
    fn();
    fn = nullptr;  // its captures end before the thread takes more work
    l.lock();
    if (draining) break;
    idlers.push_back(w);
    w->cv.wait_for(l, idle, [&] { return w->work || draining; });
    // Idle for too long, or draining: still listed as idle.
    if (!w->work) idlers.erase(std::find(idlers.begin(), idlers.end(), w));
  }
  // Leaving: the thread takes its Task out of the list and lets it go (a
  // Task dropped by its own thread detaches it).
  Task me = std::move(*self);
  tasks.erase(self);
  if (tasks.empty()) goneCv.notify_all();
}

ThreadPool::ThreadPool(std::string name, Duration idle, size_t stack_size) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->idle = idle;
  st_->stackSize = stack_size;
}

ThreadPool::~ThreadPool() { Drain(); }

void ThreadPool::Go(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(st_->mu);
  if (!st_->idlers.empty()) {
    std::shared_ptr<worker> w = std::move(st_->idlers.back());
    st_->idlers.pop_back();
    w->work = std::move(fn);
    l.unlock();
    w->cv.notify_one();  // outside the lock, so it does not wake only to wait for it
    return;
  }
  auto w = std::make_shared<worker>();
  w->work = std::move(fn);
  auto self = st_->tasks.emplace(st_->tasks.end());
  try {
    // Stored under the lock, so the thread finds its own Task in place.
    *self = Task(
        st_->name, [st = st_, self, w] { st->loop(self, w); }, TaskOptions{st_->stackSize});
  } catch (...) {
    st_->tasks.erase(self);
    throw;
  }
  ++st_->started;
}

void ThreadPool::Drain() {
  std::unique_lock<std::mutex> l(st_->mu);
  ++st_->draining;
  for (auto& w : st_->idlers) w->cv.notify_one();
  st_->goneCv.wait(l, [&] { return st_->tasks.empty(); });
  --st_->draining;
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->tasks.size();
}

size_t ThreadPool::idle() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->idlers.size();
}

size_t ThreadPool::started() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->started;
}

}  // namespace wendrel::base
