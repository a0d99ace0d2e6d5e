// The job contract between the runner service and the executor: the runner
// opens a claimed job's sealed payload once, with its own key pair, and
// hands the opened payload to an Executor (regular jobs) or a TestExecutor
// (test jobs) and posts the Result it gets. The executor never sees the
// sealed bytes or the keys, and opens nothing again.
//
// Implementations are called from many job tasks at once and must be safe
// for concurrent use. Both operations always return a Result: a failure is a
// failed Result, never an error beside it.
#pragma once

#include "base/context.h"
#include "runnerjob/result.h"
#include "runnerjob/seal.h"

namespace wendrel::runnerjob {

// Runs a regular job: `payload` is the job's payload as OpenPayload opened
// it (its open errors included); the executor may move members out of it.
// `ctx` is the job's context (its deadline, run log and reporters).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Execute(const base::Context& ctx, OpenedPayload& payload) = 0;
};

// Runs a test job; same arguments as Execute.
class TestExecutor {
 public:
  virtual ~TestExecutor() = default;
  virtual Result ExecuteTest(const base::Context& ctx, OpenedPayload& payload) = 0;
};

}  // namespace wendrel::runnerjob
