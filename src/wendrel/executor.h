// The executor: receives the sealed payload of a claimed job, opens it and
// turns it into a Result. Regular jobs are dispatched by the payload's type
// (a script task or an outbound call), test jobs by the test's mode.
//
// Executor holds no state; both operations are safe from many job tasks at
// once and always return a Result.
#pragma once

#include <string_view>

#include "base/context.h"
#include "runner/result.h"
#include "runner/supervise.h"

namespace wendrel::wendrel {

class Executor final : public runner::Executor, public runner::TestExecutor {
 public:
  // A regular job: "quennet_task" or "quennet_outbound".
  runner::Result Execute(const base::Context& ctx, std::string_view payload, const runner::X25519Key& pub,
                         const runner::X25519Key& priv) override;
  // A test job: mode "test_quennet_task" or "test_log_export".
  runner::Result ExecuteTest(const base::Context& ctx, std::string_view payload, const runner::X25519Key& pub,
                             const runner::X25519Key& priv) override;
};

}  // namespace wendrel::wendrel
