// The threads of job tasks and their helpers (log pusher, cancellation
// watcher), kept and reused, and the shared timer that starts the helpers'
// periodic work, so a job parks no thread of its own between ticks. A job's
// ticks go through its inbox: while its thread only waits for its script,
// that thread makes them itself.
//
// A job's tasks may outlive the runner service (a shutdown does not cancel
// jobs), so their threads belong to this process-wide pool rather than to
// whoever started them (see base::ThreadPool).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/inbox.h"
#include "base/scheduler.h"

namespace wendrel::runner {

// Runs `body` on an idle pool thread, or on a new one. Never waits. An
// exception that escapes `body` ends the process, as in any task.
void startPooledTask(std::function<void()> body);

// Runs `body` once `when` has come: through `inbox` when given (on the
// job's own thread if it is parked there, else on a pool thread), otherwise
// on a pool thread (as startPooledTask). The returned id cancels it with
// cancelScheduledTask.
base::Scheduler::Id scheduleTask(base::TimePoint when, std::function<void()> body,
                                 std::shared_ptr<base::Inbox> inbox = nullptr);
// Removes a scheduled task; true when it had not been handed to a thread yet
// (it then never runs).
bool cancelScheduledTask(base::Scheduler::Id id);

// A job's inbox: pieces nobody is parked to take go to the pool.
std::shared_ptr<base::Inbox> newJobInbox();

// Tests: waits until no pooled work runs and every pool thread has ended
// (the pool starts afresh with the next startPooledTask).
void joinPooledTasksForTest();

// How long an idle pool thread waits for work before it ends.
inline constexpr base::Duration kPoolIdleTime = std::chrono::seconds(30);

}  // namespace wendrel::runner
