// Shortened runner intervals for the test build of the wendrel binary.
//
// The tests that run the binary whole (tests/runnerbin, tests/e2e) need the
// runner's waits in milliseconds. Only the test binary, built from the same
// main with WENDREL_TEST_BINARY defined, links this file and calls
// ApplyTestTimingsFromEnv once before the runner service starts; the product
// binary neither links it nor reads the variable. Not thread-safe: call it
// before any runner task starts.
#pragma once

#include <string_view>

#include "base/error.h"
#include "runner/timings.h"

namespace wendrel::testsupport {

// Reads PLV_RUNNER_TEST_TIMINGS, a comma-separated list of name=duration (Go
// duration syntax), e.g. "poll=20ms,heartbeat=50ms,ack=10ms,status=20ms".
// Names: ack, status, pusher, pushpost, result, drain, drainreport, shutdown,
// listener, poll, heartbeat. Unset or empty: nothing changes. A malformed
// entry, an unknown name or a duration that is not positive is an error and
// nothing changes.
base::Error ApplyTestTimingsFromEnv();

// The parser behind it: applies `text` to `into`, all or nothing.
base::Error ParseTestTimings(std::string_view text, runner::RunnerTimings& into);

}  // namespace wendrel::testsupport
