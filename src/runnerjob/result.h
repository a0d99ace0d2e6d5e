// The outcome of one job (`Result`), which the executor returns and the
// runner posts, and the shared failure results: Failed for a failure whose
// text the tenant may see, InternalFailure for the runner's own failures (the
// tenant sees a fixed sentence, the details go to the process log) and
// HostFailure for failures of the machine a self-hosted runner runs on (the
// tenant sees the host's error text), with HostError marking the latter.
//
// Every function here keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/records.h"

namespace wendrel::runnerjob {

// One executed command.
struct CommandStat {
  int32_t Ordinal = 0;     // "ordinal"
  std::string Phase;       // "phase"
  std::string Command;     // "command"
  int64_t DurationMs = 0;  // "durationMs"
  bool OK = false;         // "ok"
  bool operator==(const CommandStat&) const = default;
};

// A sample of failing rows; every member always written (an empty list as null).
struct FailingRows {
  std::string TestUniqueID;                    // "testUniqueId"
  std::vector<std::string> Columns;            // "columns"
  std::vector<std::vector<std::string>> Rows;  // "rows"
  int64_t Total = 0;                           // "total"
  bool operator==(const FailingRows&) const = default;
};

// The outcome of one job, built and returned by value.
struct Result {
  std::string Status;  // "success" or "failed"
  int64_t RowsWritten = 0;
  int64_t BytesWritten = 0;
  std::string OutputPath;
  std::optional<std::map<std::string, std::string>> SavedVars;  // absent: null in the body
  int64_t UncompressedBytes = 0;
  int32_t FileCount = 0;
  std::vector<fetch::StepStat> Steps;
  int32_t ModelsPassed = 0;
  int32_t ModelsFailed = 0;
  int32_t ModelsSkipped = 0;
  int32_t TestsPassed = 0;
  int32_t TestsFailed = 0;
  std::string HeadCommit;
  std::optional<int32_t> ExitCode;  // absent when no code is known
  std::vector<CommandStat> Commands;
  std::optional<std::map<std::string, std::string>> Artifacts;
  std::optional<struct FailingRows> FailingRows;
  std::string Data;        // JSON text of a result record, or empty
  std::string Error;       // for a failed job, the text the tenant sees
  std::string ServiceLog;  // the job's masked run log
  bool operator==(const Result&) const = default;
};

// A failed Result whose Error is `error` as given; every other member zero.
Result Failed(std::string error);

// The error of a failed operation on the runner's own host. Its text is
// "could not " + What + ": " + the cause's text; it unwraps to the cause.
struct HostError {
  std::string What;  // worded to follow "could not": "write the script file"
  base::Error Err;   // the cause; never nil

  std::string Error() const;
  base::Error Unwrap() const { return Err; }
};

// A base::Error carrying a HostError (recognise it with base::As<HostError>).
base::Error NewHostError(std::string what, base::Error cause);

// Logs "runner: failed to <operation>" at error level with the error, and
// returns a failed Result whose Error is "the runner could not <operation>
// (internal error; the runner's log has the details)". The error's own text
// never reaches the result.
Result InternalFailure(const base::Context& ctx, std::string_view operation, const base::Error& err);

// On a self-hosted runner (private networks allowed): logs a warning
// "runner: failed to <operation> on this self-hosted host" and returns a
// failed Result with "the runner's host could not <operation>: <error>".
// Otherwise the same as InternalFailure.
Result HostFailure(const base::Context& ctx, std::string_view operation, const base::Error& err);

}  // namespace wendrel::runnerjob
