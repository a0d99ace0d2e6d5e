// Every interval of the runner service that is not part of Config, with its
// default in one place.
//
// The process reads them through Timings(); tests shorten them with
// SetTimings() before they start anything (the test build of the binary does
// so from its environment, see tests/support/testtimings.h). Nothing changes
// them while the runner runs.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"

namespace wendrel::runner {

using namespace std::chrono_literals;

struct RunnerTimings {
  // Job supervision.
  base::Duration ackRetryWait = 1s;        // between acknowledgement attempts
  base::Duration statusPoll = 3s;          // cancellation watcher period
  base::Duration pusherTick = 1s;          // log pusher interval
  base::Duration pusherPostTimeout = 5s;   // deadline of one log post
  base::Duration defaultJobTimeout = 7200s;
  // Result posting.
  base::Duration resultRetryWait = 1s;
  // Shutdown.
  base::Duration drainWait = 20s;
  base::Duration drainReportTimeout = 15s;
  base::Duration shutdownNoticeTimeout = 5s;
  // Local listener.
  base::Duration listenerShutdown = 5s;
  base::Duration listenerHeaderTimeout = 10s;
  base::Duration listenerIdleTimeout = 60s;
  // Test-only replacements of Config's PollInterval and HeartbeatInterval,
  // whose environment form is whole seconds.
  std::optional<base::Duration> pollOverride;
  std::optional<base::Duration> heartbeatOverride;
};

// The timings in force.
const RunnerTimings& Timings();
// Replaces them; call before any runner task starts.
void SetTimings(const RunnerTimings& t);

}  // namespace wendrel::runner
