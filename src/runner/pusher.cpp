#include "runner/pusher.h"

#include <utility>

#include "base/clock.h"
#include "logging/log.h"
#include "runner/timings.h"
#include "runner/workers.h"

namespace wendrel::runner {

AsyncLogPoster PostOnPool(LogPoster poster) {
  return [poster = std::move(poster)](const std::string& jobID, const std::string& chunk, bool replace, int64_t seq,
                                      base::Duration limit, std::function<void(base::Error)> done) {
    startPooledTask([poster, jobID, chunk, replace, seq, limit, done = std::move(done)] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
      base::Error err = poster(ctx, jobID, chunk, replace, seq);
      cancel();
      done(std::move(err));
    });
  };
}

logPusher::logPusher(AsyncLogPoster poster, std::string jobID, base::Duration interval)
    : poster_(std::move(poster)), jobID_(std::move(jobID)), interval_(interval) {
  if (interval_ <= base::Duration::zero()) interval_ = std::chrono::milliseconds(1);
}

std::shared_ptr<logPusher> logPusher::Start(AsyncLogPoster poster, std::string jobID, base::Duration interval) {
  std::shared_ptr<logPusher> p(new logPusher(std::move(poster), std::move(jobID), interval));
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
  // A timer holds only a weak reference: a pusher nobody holds any more is
  // gone, and its destructor made the final post.
  timer_ = httpclient::loop::At(next_, [w = self_] {
    if (auto p = w.lock()) p->tick();
  });
}

void logPusher::tick() {
  {
    std::lock_guard<std::mutex> l(tickMu_);
    timer_ = 0;
    if (stopping_) return;
    auto now = base::Clock::now();
    next_ = base::AddSaturating(next_, interval_);
    // Ticks missed meanwhile are dropped, not made up for.
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
    arm();
    if (posting_) {
      tickDue_ = true;  // one post follows when the one in flight ends
      return;
    }
    posting_ = true;
  }
  if (!startPost(false)) {
    std::lock_guard<std::mutex> l(tickMu_);
    posting_ = false;
    if (stopping_) tickCv_.notify_all();
  }
}

bool logPusher::startPost(bool final) {
  std::string chunk;
  bool replace;
  {
    std::lock_guard<std::mutex> l(mu_);
    chunk.swap(buf_);
    replace = replace_;
    replace_ = false;
  }
  if (chunk.empty()) return false;
  int64_t seq = ++seq_;
  // The pusher outlives its posts: stop() (and so the destructor) waits for
  // the one in flight.
  poster_(jobID_, chunk, replace, seq, Timings().pusherPostTimeout,
          [this, chunk, replace, final](base::Error err) mutable { posted(std::move(err), std::move(chunk), replace, final); });
  return true;
}

void logPusher::posted(base::Error err, std::string chunk, bool replace, bool final) {
  if (err) {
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
  bool again = false;
  {
    std::lock_guard<std::mutex> l(tickMu_);
    if (final) {
      finalDone_ = true;
      posting_ = false;
      tickCv_.notify_all();
      return;
    }
    if (!stopping_ && tickDue_) {
      tickDue_ = false;
      again = true;  // posting_ stays set for the next post
    } else {
      posting_ = false;
      if (stopping_) tickCv_.notify_all();
      return;
    }
  }
  if (again && !startPost(false)) {
    std::lock_guard<std::mutex> l(tickMu_);
    posting_ = false;
    if (stopping_) tickCv_.notify_all();
  }
}

void logPusher::stop() {
  std::unique_lock<std::mutex> l(tickMu_);
  if (stopping_) {
    tickCv_.wait(l, [&] { return finalDone_; });
    return;
  }
  stopping_ = true;
  // A timer already running finds stopping_ set and returns.
  if (timer_) httpclient::loop::Cancel(timer_);
  timer_ = 0;
  tickCv_.wait(l, [&] { return !posting_; });
  posting_ = true;
  l.unlock();
  if (!startPost(true)) {
    l.lock();
    posting_ = false;
    finalDone_ = true;
    tickCv_.notify_all();
    return;
  }
  l.lock();
  tickCv_.wait(l, [&] { return finalDone_; });
}

LogPusherOps newLogPusher(AsyncLogPoster poster, std::string jobID, base::Duration interval) {
  auto p = logPusher::Start(std::move(poster), std::move(jobID), interval);
  LogPusherOps ops;
  ops.append = [p](std::string_view t) { p->append(t); };
  ops.rewrite = [p](std::string_view t) { p->rewrite(t); };
  ops.stop = [p] { p->stop(); };
  return ops;
}

LogPusherOps newLogPusher(LogPoster poster, std::string jobID, base::Duration interval) {
  return newLogPusher(PostOnPool(std::move(poster)), std::move(jobID), interval);
}

}  // namespace wendrel::runner
