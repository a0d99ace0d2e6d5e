/*
 * Shares blocking lookups between callers through a small state machine guarded by one mutex.
 * Resolve joins a lookup in flight or queues a new one, dispatch moves queued lookups to the ready
 * list within the limits, and a worker runs them with the mutex released. Finishing a lookup or
 * losing its last waiter frees a slot, so both call dispatch again.
 */
#include "netguard/lookup.h"

#include <optional>
#include <utility>

namespace wendrel::netguard {

struct LookupPool::Lookup {
  std::string host;
  int waiters = 0;  // callers still waiting for it
  bool started = false;
  bool done = false;
  std::optional<base::Result<std::vector<ResolvedAddr>>> result;
};

std::string NetContextText(const base::Context& ctx) {
  return base::Is(ctx.Err(), base::DeadlineExceeded) ? "i/o timeout" : "operation was canceled";
}

LookupPool::LookupPool(BlockingResolve resolve, Options opts) : resolve_(std::move(resolve)), opts_(opts) {}

LookupPool::~LookupPool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& w : workers_) w.Join();
}

void LookupPool::dispatch() {
  while (!queued_.empty() && live_ < opts_.max_live) {
    auto lk = std::move(queued_.front());
    queued_.pop_front();
    lk->started = true;
    live_++;
    ready_.push_back(std::move(lk));
    // A worker is added only when ready lookups outnumber idle workers: with one idle and two
    // ready, a second worker is started.
    if (ready_.size() > idleWorkers_ && workers_.size() < opts_.max_workers)
      workers_.emplace_back("resolver", [this] { workerLoop(); });
    else
      work_.notify_one();
  }
}

void LookupPool::workerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    idleWorkers_++;
    work_.wait(l, [&] { return stopping_ || !ready_.empty(); });
    idleWorkers_--;
    // While stopping, lookups already on the ready list are still run before the worker leaves.
    if (ready_.empty()) return;  // stopping
    auto lk = std::move(ready_.front());
    ready_.pop_front();
    // The resolver may block for long, so it runs unlocked and other callers can join, queue or
    // give up meanwhile.
    l.unlock();
    auto r = resolve_(lk->host);
    l.lock();
    lk->result = std::move(r);
    lk->done = true;
    if (auto it = inflight_.find(lk->host); it != inflight_.end() && it->second == lk) inflight_.erase(it);
    // With no waiters left, the last caller to give up has already taken this lookup off the
    // count.
    if (lk->waiters > 0) live_--;
    dispatch();
    done_.notify_all();
  }
}

base::Result<std::vector<ResolvedAddr>> LookupPool::Resolve(const base::Context& ctx, std::string_view hostView) {
  std::string host(hostView);
  // Registered before the lock is taken: the callback takes it.
  base::DoneRegistration reg = ctx.OnDone([this] {
    { std::lock_guard<std::mutex> g(mu_); }
    // Taking the mutex first means a waiter is either before its check of the context or already
    // asleep, so this wake-up cannot fall between the two.
    done_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  std::shared_ptr<Lookup> lk;
  if (auto it = inflight_.find(host); it != inflight_.end()) {
    lk = it->second;
    // This can push the count above max_live; dispatch then starts nothing until it drops below
    // the limit.
    if (lk->started && lk->waiters == 0) live_++;  // abandoned, wanted again
    lk->waiters++;
  } else {
    lk = std::make_shared<Lookup>();
    lk->host = host;
    lk->waiters = 1;
    inflight_[host] = lk;
    queued_.push_back(lk);
    dispatch();
  }
  done_.wait(l, [&] { return lk->done || ctx.IsDone(); });
  // A finished result wins even if the context has ended too. It is copied because other waiters
  // read the same one.
  if (lk->done) return *lk->result;

  // Given up: the lookup no longer counts for this caller.
  if (--lk->waiters == 0) {
    if (lk->started) {
      live_--;
      dispatch();
    } else {
      // A lookup that never started is dropped entirely, while a started one stays in inflight_ so
      // that later callers can join it.
      std::erase(queued_, lk);
      inflight_.erase(host);
    }
  }
  return base::Errorf("lookup {}: {}", host, NetContextText(ctx));
}

}  // namespace wendrel::netguard
