#include "fetch/smblock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace wendrel::fetch {

namespace {

// Never destroyed: no static destructor may run under live threads.
struct libState {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};
libState& lib() {
  static libState* s = new libState;
  return *s;
}

}  // namespace

base::Error smbLibLock::Acquire(const base::Context& ctx) {
  libState& s = lib();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.busy) {
      s.busy = held_ = true;
      return {};
    }
  }
  if (base::Error err = ctx.Err()) return err;
  // The context's end wakes the waiters; the flag (not ctx.Err()) is read
  // under the lock, so no context lock is taken while holding it.
  std::atomic<bool> ended{false};
  auto reg = ctx.OnDone([&s, &ended] {
    std::lock_guard<std::mutex> l(s.mu);
    ended = true;
    s.cv.notify_all();
  });
  std::unique_lock<std::mutex> l(s.mu);
  s.cv.wait(l, [&] { return !s.busy || ended; });
  if (s.busy) {
    l.unlock();
    reg.Stop();
    return ctx.Err();
  }
  s.busy = held_ = true;
  return {};
}

void smbLibLock::Release() {
  if (!held_) return;
  held_ = false;
  libState& s = lib();
  std::lock_guard<std::mutex> l(s.mu);
  s.busy = false;
  s.cv.notify_all();  // every waiter: one that wakes for its context's end must not swallow the turn
}

}  // namespace wendrel::fetch
