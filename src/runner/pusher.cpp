#include "runner/pusher.h"

#include <utility>

#include "base/clock.h"
#include "logging/log.h"
#include "runner/timings.h"
#include "runner/workers.h"

namespace wendrel::runner {

logPusher::logPusher(LogPoster poster, std::string jobID, base::Duration interval,
                     std::shared_ptr<base::Inbox> inbox)
    : poster_(std::move(poster)), jobID_(std::move(jobID)), interval_(interval), inbox_(std::move(inbox)) {
  if (interval_ <= base::Duration::zero()) interval_ = std::chrono::milliseconds(1);
}

std::shared_ptr<logPusher> logPusher::Start(LogPoster poster, std::string jobID, base::Duration interval,
                                            std::shared_ptr<base::Inbox> inbox) {
  std::shared_ptr<logPusher> p(new logPusher(std::move(poster), std::move(jobID), interval, std::move(inbox)));
  p->self_ = p;
  std::lock_guard<std::mutex> l(p->tickMu_);
  p->next_ = base::NowPlus(p->interval_);
  p->arm();
  return p;
}

logPusher::~logPusher() { stop(); }

void logPusher::append(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.append(text);
}

void logPusher::rewrite(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.assign(text);
  replace_ = true;
}

void logPusher::arm() {
  // A tick holds only a weak reference: a pusher nobody holds any more is
  // gone, and its destructor made the final post.
  timer_ = scheduleTask(next_, [w = self_] {
    if (auto p = w.lock()) p->tick();
  }, inbox_);
}

void logPusher::tick() {
  {
    std::lock_guard<std::mutex> l(tickMu_);
    if (stopping_) return;
    ticking_ = true;
  }
  flush();
  std::lock_guard<std::mutex> l(tickMu_);
  ticking_ = false;
  if (stopping_) {
    tickCv_.notify_all();
    return;
  }
  auto now = base::Clock::now();
  next_ = base::AddSaturating(next_, interval_);
  if (next_ <= now) {
    // Ticks that fell due during a slow post are not accumulated: keep one
    // (flush at once) and drop the rest.
    next_ += ((now - next_) / interval_) * interval_;
  }
  arm();
}

void logPusher::stop() {
  std::unique_lock<std::mutex> l(tickMu_);
  if (stopping_) {
    tickCv_.wait(l, [&] { return finalDone_; });
    return;
  }
  stopping_ = true;
  // A tick already handed to a thread finds stopping_ set and returns.
  cancelScheduledTask(timer_);
  tickCv_.wait(l, [&] { return !ticking_; });
  l.unlock();
  struct markDone {
    logPusher* p;
    ~markDone() {
      std::lock_guard<std::mutex> l(p->tickMu_);
      p->finalDone_ = true;
      p->tickCv_.notify_all();
    }
  } done{this};
  flush();
}

void logPusher::flush() {
  std::string chunk;
  bool replace;
  {
    std::lock_guard<std::mutex> l(mu_);
    chunk.swap(buf_);
    replace = replace_;
    replace_ = false;
  }
  if (chunk.empty()) return;
  ++seq_;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), Timings().pusherPostTimeout);
  base::Error err = poster_(ctx, jobID_, chunk, replace, seq_);
  cancel();
  if (!err) return;
  if (replace) {
    logging::Error("runner: post log replace failed; server copy may retain pre-masking text",
                   {{"jobID", jobID_}, {"error", err}});
    std::lock_guard<std::mutex> l(mu_);
    if (!replace_) {
      // Send the whole text again at the next tick, followed by what was
      // appended since. A newer rewrite already holds the whole text.
      chunk.append(buf_);
      buf_.swap(chunk);
      replace_ = true;
    }
  } else {
    logging::Warn("runner: post log chunk failed", {{"jobID", jobID_}, {"error", err}});
  }
}

LogPusherOps newLogPusher(LogPoster poster, std::string jobID, base::Duration interval,
                          std::shared_ptr<base::Inbox> inbox) {
  auto p = logPusher::Start(std::move(poster), std::move(jobID), interval, std::move(inbox));
  LogPusherOps ops;
  ops.append = [p](std::string_view t) { p->append(t); };
  ops.rewrite = [p](std::string_view t) { p->rewrite(t); };
  ops.stop = [p] { p->stop(); };
  return ops;
}

}  // namespace wendrel::runner
