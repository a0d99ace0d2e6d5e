#include "httpclient/pool.h"

#include <poll.h>

#include <utility>

namespace wendrel::httpclient::detail {

PoolSet::PoolSet(size_t maxIdle, base::Duration idleTimeout, std::function<std::unique_ptr<Pool>()> make)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout), make_(std::move(make)) {}

PoolSet::~PoolSet() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.Join();
  idle_.clear();
}

void PoolSet::takeExpired(base::TimePoint now, std::vector<std::unique_ptr<Pool>>& out) {
  size_t n = 0;
  while (n < idle_.size() && (idle_.size() - n > maxIdle_ || now - idle_[n]->idleSince >= idleTimeout_)) ++n;
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

// Whether the idle connection of `p` received anything (bytes, its end, an
// error) since its last answer. An HTTP/2 connection is not asked: its peer
// may send frames of its own while it is idle.
bool spoke(const Pool& p) {
  if (!p.http1 || p.socket == CURL_SOCKET_BAD) return false;
  pollfd pfd{p.socket, POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace

std::unique_ptr<Pool> PoolSet::Checkout(std::string key, std::string_view url) {
  std::vector<std::unique_ptr<Pool>> expired;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> l(mu_);
    takeExpired(base::Clock::now(), expired);
    for (;;) {
      size_t found = idle_.size();
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->key != key) continue;
        if (found == idle_.size()) found = i;
        if (idle_[i]->handle.url.text == url) {
          found = i;
          break;
        }
      }
      if (found == idle_.size()) break;
      auto p = std::move(idle_[found]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(found));
      if (!spoke(*p)) return p;
      expired.push_back(std::move(p));
    }
  }
  auto p = make_();
  p->key = std::move(key);
  return p;
}

void PoolSet::GiveBack(std::unique_ptr<Pool> p) {
  if (p->sockets <= 0) return;  // nothing to keep: closed with its handles
  std::vector<std::unique_ptr<Pool>> expired;
  {
    std::lock_guard<std::mutex> l(mu_);
    p->idleSince = base::Clock::now();
    idle_.push_back(std::move(p));
    takeExpired(idle_.back()->idleSince, expired);
    if (!reaper_.joinable() && !stopping_) reaper_ = base::Task("http-idle", [this] { reapLoop(); });
  }
  // The reaper is not woken: a Pool given back now is due no earlier than
  // one idle timeout from now, and the reaper never sleeps longer than that.
}

void PoolSet::reapLoop() {
  // `from` + the idle timeout, saturating.
  auto after = [this](base::TimePoint from) {
    return idleTimeout_ > base::TimePoint::max() - from ? base::TimePoint::max() : from + idleTimeout_;
  };
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (idle_.empty() && idleTimeout_ <= base::Duration::zero()) {
      cv_.wait(l);  // every Pool expires as it is given back
      continue;
    }
    // The earliest a Pool can be due: the oldest idle one's time, or, with
    // none idle, one idle timeout from now (a Pool given back later is due
    // later still).
    base::TimePoint due = after(idle_.empty() ? base::Clock::now() : idle_.front()->idleSince);
    if (base::Clock::now() < due) {
      cv_.wait_until(l, due);
      continue;
    }
    std::vector<std::unique_ptr<Pool>> expired;
    takeExpired(base::Clock::now(), expired);
    l.unlock();
    expired.clear();  // closes their connections
    l.lock();
  }
}

}  // namespace wendrel::httpclient::detail
