#include "runner/workers.h"

#include <utility>

#include "base/threadpool.h"

namespace wendrel::runner {

namespace {

base::ThreadPool& pool() {
  static auto* p = new base::ThreadPool("job-worker", kPoolIdleTime);  // never destroyed: jobs may outlive main
  return *p;
}

}  // namespace

void startPooledTask(std::function<void()> body) { pool().Go(std::move(body)); }
void joinPooledTasksForTest() { pool().Drain(); }

}  // namespace wendrel::runner
