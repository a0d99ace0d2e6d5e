// logPusher: the per-job buffer between a job's run log and the service.
//
// The run log hands it every masked piece as it is written (append) and the
// whole re-masked text when new secrets changed it (rewrite); the pusher posts
// what has gathered once per interval, numbered from 1, through the given
// poster. Its ticks are timers of the shared HTTP loop and its posts are
// asynchronous (httpclient::AsyncClient): no thread waits between ticks or
// for a post, and the job's own thread never makes one. At most one post is
// in flight; ticks that fall due meanwhile are not accumulated (after a slow
// post at most one further post follows at once). stop() makes the final
// post, after any post in progress, and returns when it has been made.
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
#include "httpclient/async.h"

namespace wendrel::runner {

// Posts one log chunk of a job and waits for it (the service client's
// postLog); the context carries the post's deadline.
using LogPoster = std::function<base::Error(const base::Context& ctx, const std::string& jobID,
                                            const std::string& chunk, bool replace, int64_t seq)>;

// Starts the post of one log chunk and returns at once (the service
// client's postLogAsync); `done` gets the outcome within `limit` and must
// only record it.
using AsyncLogPoster = std::function<void(const std::string& jobID, const std::string& chunk, bool replace,
                                          int64_t seq, base::Duration limit, std::function<void(base::Error)> done)>;

// An AsyncLogPoster over a poster that waits: each post runs on a pooled
// thread under a fresh context with the post's deadline.
AsyncLogPoster PostOnPool(LogPoster poster);

class logPusher {
 public:
  // Starts the pusher's ticks; `interval` is the period of its posts.
  static std::shared_ptr<logPusher> Start(AsyncLogPoster poster, std::string jobID, base::Duration interval);
  ~logPusher();

  // Adds text to the buffer (the run log's sink).
  void append(std::string_view text);
  // Replaces the buffer by `text` and marks the next post as a replacement
  // (the run log's remask callback).
  void rewrite(std::string_view text);
  // Drops the next tick, waits for a post in progress, then makes the final
  // post and waits for it. Later calls wait for the first one's final post.
  void stop();

  // The sequence number of the last post (for tests; read after stop).
  int64_t lastSeq() const { return seq_; }

 private:
  logPusher(AsyncLogPoster poster, std::string jobID, base::Duration interval);
  void arm();  // under tickMu_
  void tick();
  // Takes the buffer and starts its post; false when it was empty (nothing
  // posted). `final` marks the post made by stop().
  bool startPost(bool final);
  // A post's outcome (any thread).
  void posted(base::Error err, std::string chunk, bool replace, bool final);

  std::mutex mu_;
  std::string buf_;
  bool replace_ = false;
  int64_t seq_ = 0;  // touched by one post at a time (posts never overlap)
  AsyncLogPoster poster_;
  std::string jobID_;
  base::Duration interval_;
  std::weak_ptr<logPusher> self_;  // what a timer holds

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  base::TimePoint next_;
  httpclient::loop::TimerId timer_ = 0;
  bool posting_ = false;    // a post is in flight
  bool tickDue_ = false;    // a tick fell due during that post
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
LogPusherOps newLogPusher(AsyncLogPoster poster, std::string jobID, base::Duration interval);
// The same over a poster that waits (PostOnPool).
LogPusherOps newLogPusher(LogPoster poster, std::string jobID, base::Duration interval);

}  // namespace wendrel::runner
