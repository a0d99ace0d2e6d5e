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

base::Scheduler::Id scheduleTask(base::TimePoint when, std::function<void()> body,
                                 std::shared_ptr<base::Inbox> inbox) {
  return timer().At(when, [body = std::move(body), inbox = std::move(inbox)]() mutable {
    if (inbox) {
      inbox->Post(std::move(body));
    } else {
      startPooledTask(std::move(body));
    }
  });
}

std::shared_ptr<base::Inbox> newJobInbox() { return std::make_shared<base::Inbox>(startPooledTask); }
bool cancelScheduledTask(base::Scheduler::Id id) { return timer().Cancel(id); }

void startPooledTask(std::function<void()> body) { pool().Go(std::move(body)); }
void joinPooledTasksForTest() { pool().Drain(); }

}  // namespace wendrel::runner
