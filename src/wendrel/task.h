// Quennet script tasks: the common frame of a task run (secrets, time limit,
// header lines, the outcome turned into a Result) and local execution with
// bash on the runner's own host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runlog/runlog.h"
#include "runnerjob/payloads.h"
#include "runnerjob/result.h"
#include "wendrel/options.h"
#include "wendrel/sshexec.h"

namespace wendrel::wendrel {

// The cause given to a task's time limit: "wendrel: task timeout".
extern const base::Error errTaskTimeout;

// Refusal of a local script on a runner that is not known to be self-hosted.
inline constexpr std::string_view kManagedRunnerRefusal =
    "this runner does not run scripts on its own host: it is a managed runner, or the server has not yet "
    "reported this runner's origin. Use an SSH task, or a self-hosted wendrel";

// Runs a quennet task (exec mode "local" or "ssh") and turns its outcome into
// a Result, within the limits of `opts`. In a test (`test` true) the target
// is checked without running the task's script.
runnerjob::Result runTask(const base::Context& jobCtx, const Options& opts, bool test,
                          const runnerjob::QuennetTaskPayload& p);

// Runs the task with bash on this host (self-hosted runners only).
RunOutcome runLocal(const base::Context& ctx, const runlog::Logger& log, const TaskLimits& limits, bool test,
                    const runnerjob::QuennetTaskPayload& p);

// The task's time limit: timeoutS seconds, one hour when below 1; in a test
// at most the test limit.
std::chrono::nanoseconds taskTimeout(const TaskLimits& limits, int64_t timeoutS, bool test);

// The message for a task whose context ended: its own time limit, a
// cancellation of the job, or the job's deadline.
std::string stoppedMessage(const base::Context& ctx, std::chrono::nanoseconds timeout);

// A failed Result: the message masked with the task's secrets, the exit code
// as given and the whole run log.
runnerjob::Result failure(const runlog::Logger& log, const std::vector<std::string>& secrets,
                          std::optional<int32_t> exitCode, std::string_view message);

// The task's secrets: the SSH private key and password, then the values of
// the variables named secret (empty when missing).
std::vector<std::string> payloadSecrets(const runnerjob::QuennetTaskPayload& p);

// "NAME=value" per variable, by name in byte order.
std::vector<std::string> envList(const std::map<std::string, std::string>& vars);
// The variable names, in byte order.
std::vector<std::string> envNames(const std::map<std::string, std::string>& vars);

// The environment of a local script: the runner's own environment without
// PLV_RUNNER_KEY, then the task's variables (which replace variables of the
// same name). `runnerEnv` is "NAME=value" entries (the process's environ).
std::vector<std::string> scriptEnv(const std::vector<std::string>& runnerEnv,
                                   const std::map<std::string, std::string>& vars);

// The exit status of a process that ended normally (0 to 255); none when it
// was killed by a signal or did not run. `err` is what procstream::Run gave.
std::optional<int32_t> exitCodeOf(const base::Error& err);

}  // namespace wendrel::wendrel
