// The threads of job tasks and their helpers (log pusher, cancellation
// watcher), kept and reused, and the shared timer that starts the helpers'
// periodic work, so a job parks no thread of its own between ticks.
//
// A job's tasks may outlive the runner service (a shutdown does not cancel
// jobs), so their threads belong to this process-wide pool rather than to
// whoever started them (see base::ThreadPool).
#pragma once

#include <functional>

#include "base/context.h"
#include "base/scheduler.h"

namespace wendrel::runner {

// Runs `body` on an idle pool thread, or on a new one. Never waits. An
// exception that escapes `body` ends the process, as in any task.
void startPooledTask(std::function<void()> body);

// Runs `body` on a pool thread (as startPooledTask) once `when` has come.
// The returned id cancels it with cancelScheduledTask.
base::Scheduler::Id scheduleTask(base::TimePoint when, std::function<void()> body);
// Removes a scheduled task; true when it had not been handed to a thread yet
// (it then never runs).
bool cancelScheduledTask(base::Scheduler::Id id);

// Tests: waits until no pooled work runs and every pool thread has ended
// (the pool starts afresh with the next startPooledTask).
void joinPooledTasksForTest();

// How long an idle pool thread waits for work before it ends.
inline constexpr base::Duration kPoolIdleTime = std::chrono::seconds(30);

}  // namespace wendrel::runner
