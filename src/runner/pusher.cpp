#include "runner/pusher.h"

#include <utility>

#include "base/clock.h"
#include "logging/log.h"
#include "runner/timings.h"
#include "runner/workers.h"

namespace wendrel::runner {

logPusher::logPusher(LogPoster poster, std::string jobID)
    : poster_(std::move(poster)),
      jobID_(std::move(jobID)),
      stopCtx_(base::Context::Background()),
      doneCtx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopCtx_ = ctx;
  stopSignal_ = cancel;
  auto [done, signal] = base::WithCancel(base::Context::Background());
  doneCtx_ = done;
  doneSignal_ = signal;
}

std::shared_ptr<logPusher> logPusher::Start(LogPoster poster, std::string jobID, base::Duration interval) {
  std::shared_ptr<logPusher> p(new logPusher(std::move(poster), std::move(jobID)));
  // The task holds the pusher's raw pointer: the pusher waits for the task's
  // end before it is destroyed (stop() or the destructor).
  logPusher* self = p.get();
  // The done signal is copied: stop() may destroy the pusher as soon as it
  // is raised.
  startPooledTask([self, interval, done = p->doneSignal_] {
    self->run(interval);
    done();
  });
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

void logPusher::stop() {
  stopSignal_();
  doneCtx_.Wait();
}

void logPusher::run(base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = std::chrono::milliseconds(1);
  auto next = base::NowPlus(interval);
  while (!stopCtx_.WaitUntil(next)) {
    flush();
    auto now = base::Clock::now();
    next = base::AddSaturating(next, interval);
    if (next <= now) {
      // Ticks that fell due during a slow post are not accumulated: keep one
      // (flush at once) and drop the rest.
      next += ((now - next) / interval) * interval;
    }
  }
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

LogPusherOps newLogPusher(LogPoster poster, std::string jobID, base::Duration interval) {
  auto p = logPusher::Start(std::move(poster), std::move(jobID), interval);
  LogPusherOps ops;
  ops.append = [p](std::string_view t) { p->append(t); };
  ops.rewrite = [p](std::string_view t) { p->rewrite(t); };
  ops.stop = [p] { p->stop(); };
  return ops;
}

}  // namespace wendrel::runner
