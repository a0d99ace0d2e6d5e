// Requests that never block their caller, on one shared loop thread.
//
// AsyncClient starts a request and returns at once; the request runs on the
// process's one HTTP loop (a thread that drives a libcurl multi handle with
// every asynchronous request in flight) and its completion handler runs on
// that thread when the answer has arrived or the request failed. A handler
// must only record the outcome (store it, signal a waiter, start the next
// request, log a line): anything that blocks would hold up every other
// request in flight.
//
// The loop also keeps timers (At), so periodic work that only starts
// requests (a job's log posts, its status polls) needs no thread of its own:
// a due timer and the requests it starts wake the same single thread.
//
// Requests are made with the same steps, options and error texts as
// Transport::RoundTrip (one hop: a 3xx answer is returned as it is); their
// connections are kept in the loop's own cache for reuse. A request ends at
// its time limit (Request::timeout, capped by the client's overall limit)
// or when its Context ends, whichever comes first.
//
// All methods are safe from any thread, the loop's included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::httpclient {

// The shared loop's timers.
namespace loop {

using TimerId = uint64_t;

// Runs `fn` on the loop thread once `when` has come. `fn` must not block.
TimerId At(base::TimePoint when, std::function<void()> fn);
// Removes a timer; true when it had not run (it then never runs).
bool Cancel(TimerId id);

}  // namespace loop

class AsyncClient {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  // Requests use the connection settings of `opts` (proxy rule, dial check,
  // TLS roots, limits); `overall`, when positive, caps every request's time.
  explicit AsyncClient(TransportOptions opts = {}, base::Duration overall = base::Duration::zero());
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts `req` and returns at once; `done` runs on the loop thread with
  // the answer or the failure (exactly once, also when the request cannot
  // be built). The end of `ctx` ends the request. An exception escaping
  // `done` ends the process.
  void Start(const base::Context& ctx, Request req, Done done) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace wendrel::httpclient
