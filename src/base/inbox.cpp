#include "base/inbox.h"

#include <errno.h>
#include <poll.h>

#include <utility>

#include "base/errno_text.h"
#include "base/fd.h"

namespace wendrel::base {

namespace {

const ContextKey<std::shared_ptr<Inbox>> kInboxKey{"base.inbox"};

// As on a pool thread, an exception escaping a piece ends the process.
void runPiece(std::function<void()>& fn) noexcept { fn(); }

// Waits for `fd` alone; the error of poll(2) if it fails.
Error waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Errorf("poll: {}", New(ErrnoText(errno)));
  }
  return {};
}

}  // namespace

Inbox::Inbox(Runner fallback) : fallback_(std::move(fallback)) {}

void Inbox::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (parked_) {
      queue_.push_back(std::move(fn));
      parked_->Wake();
      return;
    }
  }
  fallback_(std::move(fn));
}

Error Inbox::ServeUntilReadable(int fd) {
  auto waker = Waker::Create();
  if (!waker.ok()) return waitReadable(fd);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (parked_) return waitReadable(fd);
    parked_ = &*waker;
  }
  Error err;
  pollfd p[2] = {{fd, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = Errorf("poll: {}", New(ErrnoText(errno)));
      break;
    }
    if (p[0].revents) break;
    waker->Drain();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.empty()) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      runPiece(fn);
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) break;
    }
  }
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    parked_ = nullptr;
    left.swap(queue_);
  }
  for (auto& fn : left) fallback_(std::move(fn));
  return err;
}

Context WithInbox(const Context& parent, std::shared_ptr<Inbox> inbox) {
  return WithValue(parent, kInboxKey, std::move(inbox));
}

Inbox* InboxOf(const Context& ctx) {
  const auto* p = ctx.Value(kInboxKey);
  return p ? p->get() : nullptr;
}

}  // namespace wendrel::base
