// Blocking name lookups run on worker tasks, so that a caller bounded by a
// context can give up at once while the system resolver goes on.
//
// At most `max_live` lookups whose callers still wait run at the same time;
// the rest queue. A lookup whose every caller has given up (its context
// ended) stops counting toward that limit at once and the next queued lookup
// starts: a few names whose lookups hang in the system resolver hold a worker
// each until the resolver returns, but never keep other jobs' lookups from
// starting. Callers asking for a name whose lookup is already under way join
// it instead of starting another, so a hanging name ties up one worker
// however often it is asked for. Workers are bounded by `max_workers` in all,
// a backstop against a flood of distinct hanging names.
//
// Safe for concurrent use. The destructor waits for running lookups to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "netguard/netguard.h"

namespace wendrel::netguard {

class LookupPool {
 public:
  // Resolves one name, blocking; errors read "lookup <host>: <reason>".
  using BlockingResolve = std::function<base::Result<std::vector<ResolvedAddr>>(const std::string& host)>;

  struct Options {
    size_t max_live = 8;
    size_t max_workers = 64;
  };

  LookupPool(BlockingResolve resolve, Options opts);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // The addresses of `host`, or the resolver's error; when `ctx` ends first,
  // "lookup <host>: i/o timeout" (deadline) or "lookup <host>: operation was
  // canceled".
  base::Result<std::vector<ResolvedAddr>> Resolve(const base::Context& ctx, std::string_view host);

 private:
  struct Lookup;

  // Starts queued lookups while fewer than max_live run. Holds mu_.
  void dispatch();
  void workerLoop();

  const BlockingResolve resolve_;
  const Options opts_;

  std::mutex mu_;
  std::condition_variable done_;  // a lookup finished, or a caller's context ended
  std::condition_variable work_;  // a lookup is ready for a worker
  std::map<std::string, std::shared_ptr<Lookup>> inflight_;  // queued or running, by host
  std::deque<std::shared_ptr<Lookup>> queued_;               // not started
  std::deque<std::shared_ptr<Lookup>> ready_;                // started, waiting for a worker
  size_t live_ = 0;         // started, not finished, with at least one caller waiting
  size_t idleWorkers_ = 0;  // workers waiting for work
  bool stopping_ = false;
  std::vector<base::Task> workers_;
};

// Go's wording for a context that ended during a network operation.
std::string NetContextText(const base::Context& ctx);

}  // namespace wendrel::netguard
