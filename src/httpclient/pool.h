// The connection pools of a Transport and the closing of idle connections.
//
// A Pool is a libcurl multi handle that holds at most one connection, with
// an easy handle to run requests on it. A request checks out one Pool for
// its whole run (so a Pool is used by one thread at a time) and gives it
// back afterwards; a Pool that then holds an open connection waits in the
// idle list under the origin it last talked to, and the next request to that
// origin, on any thread, reuses it, unless the peer sent something on the
// idle HTTP/1 connection (bytes nobody asked for, such as a body after a 204
// answer, or its end): that connection is closed instead.
//
// Idle connections are bounded for the whole Transport, not per Pool: when a
// returned Pool would make more than `max_idle` idle connections, the one
// idle the longest is closed. A connection idle for the idle timeout is
// closed on time by a reaper task, not only when the Transport is next used.
//
// All methods are safe from many threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "httpclient/curl_handles.h"
#include "httpclient/transfer.h"

namespace wendrel::httpclient::detail {

struct Pool {
  // Declared in this order so the easy handle goes first, then the multi
  // handle closes the connection it holds.
  MultiPtr multi;
  Handle handle;
  // The origin (scheme, host, port, proxy) of the request that used it last.
  std::string key;
  // Sockets open now: counted by the open and close callbacks of the
  // requests run on it (and of its connection, closed with the multi handle).
  int sockets = 0;
  base::TimePoint idleSince{};
  // The socket of the kept connection, and whether it speaks HTTP/1: such a
  // connection must stay silent while idle. Bytes (or an end) arriving on it
  // before the next request would be read as that request's answer, so a
  // Pool whose socket turned readable is closed, never reused.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool http1 = false;

  Pool() = default;
  // The handles go while the counter their close callback counts down lives.
  ~Pool() {
    handle.easy.reset();
    multi.reset();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

class PoolSet {
 public:
  // `make` builds a new empty Pool.
  PoolSet(size_t maxIdle, base::Duration idleTimeout, std::function<std::unique_ptr<Pool>()> make);
  // Stops the reaper and closes every idle connection.
  ~PoolSet();
  PoolSet(const PoolSet&) = delete;
  PoolSet& operator=(const PoolSet&) = delete;

  // An idle Pool whose connection goes to `key` and is still silent, or a
  // new Pool (its `key` set). Among those of `key`, one whose handle last
  // sent `url` is preferred, then the one idle the shortest time. Pools of
  // `key` whose connection received bytes while idle are closed on the way.
  std::unique_ptr<Pool> Checkout(std::string key, std::string_view url);
  // Returns a Pool after a request. A Pool without an open connection is
  // dropped.
  void GiveBack(std::unique_ptr<Pool> p);

 private:
  void reapLoop();
  // Moves out the idle Pools that are due, and those over the cap.
  void takeExpired(base::TimePoint now, std::vector<std::unique_ptr<Pool>>& out);

  const size_t maxIdle_;
  const base::Duration idleTimeout_;
  const std::function<std::unique_ptr<Pool>()> make_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Idle Pools, the one idle the longest first.
  std::vector<std::unique_ptr<Pool>> idle_;
  bool stopping_ = false;
  base::Task reaper_;  // started with the first idle connection
};

}  // namespace wendrel::httpclient::detail
