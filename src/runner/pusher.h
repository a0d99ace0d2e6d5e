// logPusher: the per-job buffer between a job's run log and the service.
//
// The run log hands it every masked piece as it is written (append) and the
// whole re-masked text when new secrets changed it (rewrite); the pusher posts
// what has gathered once per interval, numbered from 1, through the given
// poster. Its ticks are timed work on the shared job timer (no thread waits
// between them). stop() makes the final post, after any tick post in
// progress, and returns when it has been made.
//
// append and rewrite are called while the run log holds its own lock; they
// take only the pusher's lock, never post and never call the run log (lock
// order: run log, then pusher). Posts happen outside the pusher's lock, so
// writers never wait for the network.
//
// A rewrite whose post fails is kept and posted again as a rewrite at the next
// tick (the failed text in front of what was appended since), unless a newer
// rewrite arrived meanwhile: the service's copy must not keep text that was
// posted before a secret was known. A failed append is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/inbox.h"
#include "base/scheduler.h"

namespace wendrel::runner {

// Posts one log chunk of a job (the service client's postLog).
using LogPoster = std::function<base::Error(const base::Context& ctx, const std::string& jobID,
                                            const std::string& chunk, bool replace, int64_t seq)>;

class logPusher {
 public:
  // Starts the pusher's ticks; `interval` is the period of its posts. Ticks
  // go through `inbox` when given (see scheduleTask).
  static std::shared_ptr<logPusher> Start(LogPoster poster, std::string jobID, base::Duration interval,
                                          std::shared_ptr<base::Inbox> inbox = nullptr);
  ~logPusher();

  // Adds text to the buffer (the run log's sink).
  void append(std::string_view text);
  // Replaces the buffer by `text` and marks the next post as a replacement
  // (the run log's remask callback).
  void rewrite(std::string_view text);
  // Drops the next tick, waits for a tick post in progress, then makes the
  // final post. Later calls wait for the first one's final post.
  void stop();

  // The sequence number of the last post (for tests; read after stop).
  int64_t lastSeq() const { return seq_; }

 private:
  logPusher(LogPoster poster, std::string jobID, base::Duration interval, std::shared_ptr<base::Inbox> inbox);
  void arm();  // under tickMu_
  void tick();
  void flush();

  std::mutex mu_;
  std::string buf_;
  bool replace_ = false;
  int64_t seq_ = 0;  // touched by one post at a time (ticks and the final post never overlap)
  LogPoster poster_;
  std::string jobID_;
  base::Duration interval_;
  std::shared_ptr<base::Inbox> inbox_;
  std::weak_ptr<logPusher> self_;  // what a scheduled tick holds

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  base::TimePoint next_;
  base::Scheduler::Id timer_ = 0;
  bool ticking_ = false;    // a tick post is in progress
  bool stopping_ = false;   // stop() was called: no tick posts any more
  bool finalDone_ = false;  // the final post has been made (or failed)
};

// The three operations bound to a new pusher, as job supervision installs them.
struct LogPusherOps {
  std::function<void(std::string_view)> append;
  std::function<void(std::string_view)> rewrite;
  std::function<void()> stop;
};

// Starts a pusher and returns its operations.
LogPusherOps newLogPusher(LogPoster poster, std::string jobID, base::Duration interval,
                          std::shared_ptr<base::Inbox> inbox = nullptr);

}  // namespace wendrel::runner
