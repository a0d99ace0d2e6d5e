#include "runner/workers.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"

namespace wendrel::runner {

namespace {

class pool {
 public:
  static pool& get() {
    static auto* p = new pool;  // never destroyed: pooled threads may outlive main
    return *p;
  }

  void start(std::function<void()> body) {
    reap();
    std::unique_lock<std::mutex> l(mu_);
    for (auto& w : workers_) {
      if (w->state == worker::Idle) {
        w->state = worker::Busy;
        ++busy_;
        w->work = std::move(body);
        w->cv.notify_one();
        return;
      }
    }
    auto w = std::make_shared<worker>();
    w->state = worker::Busy;
    w->work = std::move(body);
    workers_.push_back(w);
    ++busy_;
    // The thread is stored before it can end (the lock is held).
    w->task = base::Task("job-worker", [this, w] { loop(w); });
  }

  void reap() {
    std::vector<std::shared_ptr<worker>> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->state == worker::Ended) {
          done.push_back(*it);
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : done) w->task.Join();
  }

  void joinAll() {
    std::vector<std::shared_ptr<worker>> all;
    {
      std::unique_lock<std::mutex> l(mu_);
      idleCv_.wait(l, [&] { return busy_ == 0; });
      closing_ = true;
      for (auto& w : workers_) w->cv.notify_one();
      all.assign(workers_.begin(), workers_.end());
      workers_.clear();
    }
    for (auto& w : all) w->task.Join();
    std::lock_guard<std::mutex> l(mu_);
    closing_ = false;
  }

 private:
  struct worker {
    enum State { Busy, Idle, Ended };
    State state = Busy;
    std::function<void()> work;
    std::condition_variable cv;
    base::Task task;
  };

  void loop(const std::shared_ptr<worker>& w) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      std::function<void()> work = std::move(w->work);
      w->work = nullptr;
      l.unlock();
      work();
      work = nullptr;  // its captures end before the thread is offered again
      l.lock();
      w->state = worker::Idle;
      if (--busy_ == 0) idleCv_.notify_all();
      bool got = w->cv.wait_for(l, kPoolIdleTime, [&] { return w->state == worker::Busy || closing_; });
      if (!got || w->state != worker::Busy) {
        w->state = worker::Ended;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable idleCv_;
  std::list<std::shared_ptr<worker>> workers_;
  int busy_ = 0;
  bool closing_ = false;
};

}  // namespace

void startPooledTask(std::function<void()> body) { pool::get().start(std::move(body)); }
void reapPooledTasks() { pool::get().reap(); }
void joinPooledTasksForTest() { pool::get().joinAll(); }

}  // namespace wendrel::runner
