/*
 * Checks an opened payload, then hands its decoded part to the task, outbound or log-export code.
 * Payload errors become internal failures, while an unknown type or mode or a missing part becomes
 * a failure whose text says what was wrong.
 */
#include "wendrel/executor.h"

#include "base/strings.h"
#include "runnerjob/seal.h"
#include "wendrel/logexport.h"
#include "wendrel/outbound.h"
#include "wendrel/task.h"

namespace wendrel::wendrel {

namespace {

constexpr std::string_view kOpenPayload = "open the job payload";

}  // namespace

// The client is made from opts_, since opts has been moved from; this needs opts_ declared before
// outbound_.
Executor::Executor(Options opts) : opts_(std::move(opts)), outbound_(outboundClient(opts_.outbound)) {}

runnerjob::Result Executor::Execute(const base::Context& ctx, runnerjob::OpenedPayload& payload) {
  if (auto e = payload.PeekError()) return runnerjob::InternalFailure(ctx, kOpenPayload, e);
  const std::string& type = payload.Type();
  if (type == runnerjob::kTypeQuennetTask) {
    // A known type can still have badly shaped fields, such as a text timeoutS, so this check
    // guards the dereference below.
    if (auto e = payload.ErrorAs(runnerjob::kTypeQuennetTask)) return runnerjob::InternalFailure(ctx, kOpenPayload, e);
    return runTask(ctx, opts_, false, *payload.Task());
  }
  if (type == runnerjob::kTypeQuennetOutbound) {
    if (auto e = payload.ErrorAs(runnerjob::kTypeQuennetOutbound))
      return runnerjob::InternalFailure(ctx, kOpenPayload, e);
    return runOutbound(ctx, outbound_, *payload.Outbound());
  }
  // Quoting shows control characters: a tab in the type reads as \t.
  return runnerjob::Failed(
      fmt::format("unrecognised quennet payload type {} -- this runner is older than the job that produced it",
                  base::Quote(type)));
}

runnerjob::Result Executor::ExecuteTest(const base::Context& ctx, runnerjob::OpenedPayload& payload) {
  // Also catches a regular payload sent here, whose type is not the test type.
  if (auto e = payload.ErrorAs(runnerjob::kTypeTest)) return runnerjob::InternalFailure(ctx, kOpenPayload, e);
  runnerjob::TestPayload& p = *payload.Test();
  if (p.Mode == "test_quennet_task") {
    if (!p.Quennet) return runnerjob::Failed("quennet task test carries no task payload");
    return runTask(ctx, opts_, true, *p.Quennet);
  }
  if (p.Mode == "test_log_export") {
    if (!p.LogExport) return runnerjob::Failed("log export job carries no batch");
    const auto& le = *p.LogExport;
    return deliverLogExport(ctx, opts_.logExport, le.Type, le.Values, le.Secrets, le.Events);
  }
  return runnerjob::Failed("unsupported test mode for wendrel: " + p.Mode);
}

}  // namespace wendrel::wendrel
