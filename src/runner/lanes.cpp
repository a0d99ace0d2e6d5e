/*
 * Repeats acquire, claim and hand-over in one loop, with `held` tracking whether the current pass
 * still owes the gate a release.
 */
#include "runner/lanes.h"

#include <exception>

#include "logging/log.h"
#include "logging/panic.h"

namespace wendrel::runner {

void runLane(const std::shared_ptr<gate>& g, const base::Context& ctx, const std::string& lane,
             base::Duration poll, const serverClient& client, const jobRunner& jobs) {
  for (;;) {
    if (ctx.IsDone()) return;
    bool held = false;
    try {
      if (!g->tryAcquire()) {
        if (!base::SleepFor(ctx, poll)) return;
        continue;
      }
      held = true;
      auto claimed = client.claim(ctx, lane);
      if (!claimed.ok() || !claimed->has_value()) {
        // Released and cleared before logging, so if Warn throws, the catch block does not release
        // the slot a second time.
        g->release();
        held = false;
        if (!claimed.ok()) logging::Warn("claim error", {{"lane", lane}, {"error", claimed.error()}});
        if (!base::SleepFor(ctx, poll)) return;
        continue;
      }
      // From here on the slot belongs to the job task.
      held = false;
      jobs.startJob(g, **claimed);
    } catch (...) {
      // A throw from the claim arrives here with the slot still held.
      if (held) g->release();
      logging::ReportPanic(ctx, "runner: claim loop panicked", std::current_exception(), {{"lane", lane}});
      if (!base::SleepFor(ctx, poll)) return;
    }
  }
}

}  // namespace wendrel::runner
