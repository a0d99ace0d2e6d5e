// The executor: receives the opened payload of a claimed job and turns it
// into a Result. Regular jobs are dispatched by the payload's type
// (a script task or an outbound call), test jobs by the test's mode.
//
// Executor holds its options and the outbound client made from them, and
// nothing else; both operations are safe from many job tasks at once and
// always return a Result.
#pragma once

#include <string_view>

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "runnerjob/contract.h"
#include "runnerjob/result.h"
#include "wendrel/options.h"

namespace wendrel::wendrel {

class Executor final : public runnerjob::Executor, public runnerjob::TestExecutor {
 public:
  explicit Executor(Options opts);

  // A regular job: "quennet_task" or "quennet_outbound".
  runnerjob::Result Execute(const base::Context& ctx, runnerjob::OpenedPayload& payload) override;
  // A test job: mode "test_quennet_task" or "test_log_export".
  runnerjob::Result ExecuteTest(const base::Context& ctx, runnerjob::OpenedPayload& payload) override;

 private:
  const Options opts_;
  // Shared by every outbound call (Go's client with the guarded transport).
  const httpclient::Client outbound_;
};

}  // namespace wendrel::wendrel
