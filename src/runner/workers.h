// The threads of job tasks and their helpers (log pusher, cancellation
// watcher), kept and reused.
//
// A job's tasks may outlive the runner service (a shutdown does not cancel
// jobs), so their threads belong to this process-wide pool rather than to
// whoever started them. A thread that finishes its work waits a while for
// the next piece before it ends; reusing it saves the thread's start.
#pragma once

#include <functional>

#include "base/context.h"

namespace wendrel::runner {

// Runs `body` on an idle pool thread, or on a new one. Never waits. An
// exception that escapes `body` ends the process, as in any task.
void startPooledTask(std::function<void()> body);

// Joins the pool's threads that have ended.
void reapPooledTasks();

// Tests: waits until no pooled work runs, then ends and joins every pool
// thread (the pool starts afresh with the next startPooledTask).
void joinPooledTasksForTest();

// How long an idle pool thread waits for work before it ends.
inline constexpr base::Duration kPoolIdleTime = std::chrono::seconds(30);

}  // namespace wendrel::runner
