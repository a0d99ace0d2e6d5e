// The runner service: derives the key pair, starts the local listener, sends
// the first heartbeats until the service answers, binds the error tracker
// once, sizes the run gate, keeps a heartbeat task going, runs the two claim
// lanes, and at shutdown stops the loops and the listener, gives running jobs
// time to finish, reports the rest failed, announces the shutdown and
// flushes the error tracker.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "runner/config.h"
#include "runner/serverclient.h"
#include "runner/supervise.h"

namespace wendrel::runner {

// Runs the runner service until `ctx` ends (then returns no error after an
// orderly shutdown) or start-up fails (key derivation, the first heartbeat
// answered 409 or failing 12 times; the context ending during the first
// heartbeats returns its error). `testExec` may be null: test jobs then go to
// `exec` when it also implements TestExecutor, else they fail with "this
// runner cannot run test jobs".
base::Error Run(const base::Context& ctx, std::shared_ptr<runnerjob::Executor> exec,
                std::shared_ptr<runnerjob::TestExecutor> testExec, Config cfg);

// Sets the private-networks flag from a heartbeat answer (true exactly for
// the origin "self_hosted"); logs "netguard mode set from server" when it
// changed.
void applyOrigin(const heartbeatResult& answer);

// The run gate's limit: the override when 1 or more, else the service's
// setting when 1 or more, else 1.
int64_t sizeRunGate(int64_t override, int64_t serverConfigured);

// Waits up to the drain time for the job tasks; then reports every job
// still in flight failed ("the runner shut down before this job finished").
void drainInFlight(const serverClient& client, const std::shared_ptr<base::WaitGroup>& jobs, const inFlightMap& inFlight);

// Sends the shutdown notice under its own 5 s limit.
void announceShutdown(const serverClient& client);

}  // namespace wendrel::runner
