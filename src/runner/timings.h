// Every interval of the runner service that is not part of Config, with its
// default in one place.
//
// The process reads them once through Timings(); tests shorten them with
// SetTimings() before they start anything, and the real-binary tests through
// the test-only environment knob PLV_RUNNER_TEST_TIMINGS (see
// ApplyTestTimingsFromEnv). Nothing changes them while the runner runs.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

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
  // Test-only replacement of the webhook relay's body read deadline, which
  // otherwise follows the largest accepted body (at least 120 s).
  std::optional<base::Duration> hookBodyDeadlineOverride;
};

// The timings in force.
const RunnerTimings& Timings();
// Replaces them; call before any runner task starts.
void SetTimings(const RunnerTimings& t);

// Reads the test-only variable PLV_RUNNER_TEST_TIMINGS, a comma-separated
// list of name=duration (Go duration syntax), e.g.
// "poll=20ms,heartbeat=50ms,ack=10ms,status=20ms,pusher=10ms,result=10ms,drain=200ms".
// Names: ack, status, pusher, pushpost, result, drain, drainreport, shutdown,
// listener, poll, heartbeat. Unset or empty: nothing changes. A malformed
// entry is an error and nothing changes.
base::Error ApplyTestTimingsFromEnv();
// The parser behind it, for tests.
base::Error ParseTestTimings(std::string_view spec, RunnerTimings& into);

}  // namespace wendrel::runner
