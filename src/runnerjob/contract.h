// The job contract between the runner service and the executor: the runner
// hands a claimed job's sealed payload and its own key pair to an Executor
// (regular jobs) or a TestExecutor (test jobs) and posts the Result it gets.
//
// Implementations are called from many job tasks at once and must be safe
// for concurrent use. Both operations always return a Result: a failure is a
// failed Result, never an error beside it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "runnerjob/result.h"
#include "runnerjob/seal.h"

namespace wendrel::runnerjob {

// Runs a regular job: `payload` is the sealed box as decoded from the job's
// base64 payload; the keys are the runner's X25519 key pair. `ctx` is the
// job's context (its deadline, run log and reporters).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Execute(const base::Context& ctx, std::string_view payload, const Key& pub, const Key& priv) = 0;
};

// Runs a test job; same arguments as Execute.
class TestExecutor {
 public:
  virtual ~TestExecutor() = default;
  virtual Result ExecuteTest(const base::Context& ctx, std::string_view payload, const Key& pub, const Key& priv) = 0;
};

}  // namespace wendrel::runnerjob
