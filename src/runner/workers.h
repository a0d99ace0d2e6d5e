// The threads of job tasks, kept and reused.
//
// A job's tasks may outlive the runner service (a shutdown does not cancel
// jobs), so their threads belong to this process-wide pool rather than to
// whoever started them (see base::ThreadPool). The periodic work of a job
// (log posts, status polls) needs no thread here: it runs on the shared
// HTTP loop (httpclient/async.h).
#pragma once

#include <functional>

#include "base/context.h"

namespace wendrel::runner {

// Runs `body` on an idle pool thread, or on a new one. Never waits. An
// exception that escapes `body` ends the process, as in any task.
void startPooledTask(std::function<void()> body);

// Tests: waits until no pooled work runs and every pool thread has ended
// (the pool starts afresh with the next startPooledTask).
void joinPooledTasksForTest();

// How long an idle pool thread waits for work before it ends.
inline constexpr base::Duration kPoolIdleTime = std::chrono::seconds(30);

}  // namespace wendrel::runner
