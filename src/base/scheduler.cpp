#include "base/scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/task.h"

namespace wendrel::base {

struct Scheduler::State {
  std::string name;
  Duration idle{};
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ordered by due time, then by id (the order work was added).
  std::map<std::pair<TimePoint, Id>, std::function<void()>> due;
  std::map<Id, TimePoint> byId;
  Id next = 0;
  bool running = false;  // the thread is alive
  bool closing = false;
  Task thread;

  void loop();
};

void Scheduler::State::loop() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (closing) break;
    if (due.empty()) {
      if (!cv.wait_for(l, idle, [&] { return closing || !due.empty(); })) break;
      continue;
    }
    auto it = due.begin();
    if (TimePoint when = it->first.first; when > Clock::now()) {
      // A copy: a Cancel during the wait may free the entry.
      cv.wait_until(l, when);
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    byId.erase(it->first.second);
    due.erase(it);
    l.unlock();
    fn();
    fn = nullptr;  // its captures end outside the lock
    l.lock();
  }
  running = false;
  // Idling out: the thread drops its own Task, which detaches it.
  if (!closing) thread = Task();
}

Scheduler::Scheduler(std::string name, Duration idle) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->idle = idle;
}

Scheduler::~Scheduler() {
  Task t;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->closing = true;
    st_->due.clear();
    st_->byId.clear();
    t = std::move(st_->thread);
  }
  st_->cv.notify_all();
  if (t.joinable()) t.Join();
}

Scheduler::Id Scheduler::At(TimePoint when, std::function<void()> fn) {
  std::unique_lock<std::mutex> l(st_->mu);
  Id id = ++st_->next;
  bool first = st_->due.empty() || when < st_->due.begin()->first.first;
  st_->due.emplace(std::make_pair(when, id), std::move(fn));
  st_->byId.emplace(id, when);
  if (!st_->running && !st_->closing) {
    // The thread found the lock free only after this call returns. A
    // thread that idled out detached itself; its Task is empty.
    st_->running = true;
    auto st = st_;
    st_->thread = Task(st_->name, [st] { st->loop(); });
    return id;
  }
  l.unlock();
  if (first) st_->cv.notify_all();
  return id;
}

bool Scheduler::Cancel(Id id) {
  std::function<void()> fn;  // its captures end outside the lock
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->byId.find(id);
  if (it == st_->byId.end()) return false;
  auto d = st_->due.find({it->second, id});
  fn = std::move(d->second);
  st_->due.erase(d);
  st_->byId.erase(it);
  return true;
}

size_t Scheduler::pending() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->due.size();
}

}  // namespace wendrel::base
