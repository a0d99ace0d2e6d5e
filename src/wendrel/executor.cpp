#include "wendrel/executor.h"

#include "base/strings.h"
#include "runnerjob/seal.h"
#include "wendrel/logexport.h"
#include "wendrel/outbound.h"
#include "wendrel/task.h"

namespace wendrel::wendrel {

namespace {

constexpr std::string_view kOpenPayload = "open the job payload";

runner::Result failed(std::string error) {
  runner::Result r;
  r.Status = "failed";
  r.Error = std::move(error);
  return r;
}

}  // namespace

runner::Result Executor::Execute(const base::Context& ctx, std::string_view payload, const runner::X25519Key& pub,
                                 const runner::X25519Key& priv) {
  auto type = runnerjob::PeekType(payload, pub, priv);
  if (!type.ok()) return runner::InternalFailure(ctx, kOpenPayload, type.error());
  if (*type == runnerjob::kTypeQuennetTask) {
    auto p = runnerjob::OpenQuennetTask(payload, pub, priv);
    if (!p.ok()) return runner::InternalFailure(ctx, kOpenPayload, p.error());
    return runTask(ctx, false, *p);
  }
  if (*type == runnerjob::kTypeQuennetOutbound) {
    auto p = runnerjob::OpenQuennetOutbound(payload, pub, priv);
    if (!p.ok()) return runner::InternalFailure(ctx, kOpenPayload, p.error());
    return runOutbound(ctx, *p);
  }
  return failed(fmt::format("unrecognised quennet payload type {} -- this runner is older than the job that produced it",
                            base::Quote(*type)));
}

runner::Result Executor::ExecuteTest(const base::Context& ctx, std::string_view payload, const runner::X25519Key& pub,
                                     const runner::X25519Key& priv) {
  auto p = runnerjob::OpenTest(payload, pub, priv);
  if (!p.ok()) return runner::InternalFailure(ctx, kOpenPayload, p.error());
  if (p->Mode == "test_quennet_task") {
    if (!p->Quennet) return failed("quennet task test carries no task payload");
    return runTask(ctx, true, *p->Quennet);
  }
  if (p->Mode == "test_log_export") {
    if (!p->LogExport) return failed("log export job carries no batch");
    const auto& le = *p->LogExport;
    return deliverLogExport(ctx, le.Type, le.Values, le.Secrets, le.Events);
  }
  return failed("unsupported test mode for wendrel: " + p->Mode);
}

}  // namespace wendrel::wendrel
