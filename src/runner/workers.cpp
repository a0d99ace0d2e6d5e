#include "runner/workers.h"

#include <utility>

#include "base/threadpool.h"

namespace wendrel::runner {

namespace {

base::ThreadPool& pool() {
  static auto* p = new base::ThreadPool("job-worker", kPoolIdleTime);  // never destroyed: jobs may outlive main
  return *p;
}

base::Scheduler& timer() {
  static auto* s = new base::Scheduler("job-timer", kPoolIdleTime);  // never destroyed, as the pool
  return *s;
}

}  // namespace

base::Scheduler::Id scheduleTask(base::TimePoint when, std::function<void()> body) {
  return timer().At(when, [body = std::move(body)]() mutable { startPooledTask(std::move(body)); });
}
bool cancelScheduledTask(base::Scheduler::Id id) { return timer().Cancel(id); }

void startPooledTask(std::function<void()> body) { pool().Go(std::move(body)); }
void joinPooledTasksForTest() { pool().Drain(); }

}  // namespace wendrel::runner
