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

Executor::Executor(Options opts) : opts_(std::move(opts)), outbound_(outboundClient(opts_.outbound)) {}

runnerjob::Result Executor::Execute(const base::Context& ctx, std::string_view payload, const runnerjob::Key& pub,
                                    const runnerjob::Key& priv) {
  auto type = runnerjob::PeekType(payload, pub, priv);
  if (!type.ok()) return runnerjob::InternalFailure(ctx, kOpenPayload, type.error());
  if (*type == runnerjob::kTypeQuennetTask) {
    auto p = runnerjob::OpenQuennetTask(payload, pub, priv);
    if (!p.ok()) return runnerjob::InternalFailure(ctx, kOpenPayload, p.error());
    return runTask(ctx, opts_, false, *p);
  }
  if (*type == runnerjob::kTypeQuennetOutbound) {
    auto p = runnerjob::OpenQuennetOutbound(payload, pub, priv);
    if (!p.ok()) return runnerjob::InternalFailure(ctx, kOpenPayload, p.error());
    return runOutbound(ctx, outbound_, *p);
  }
  return runnerjob::Failed(
      fmt::format("unrecognised quennet payload type {} -- this runner is older than the job that produced it",
                  base::Quote(*type)));
}

runnerjob::Result Executor::ExecuteTest(const base::Context& ctx, std::string_view payload, const runnerjob::Key& pub,
                                        const runnerjob::Key& priv) {
  auto p = runnerjob::OpenTest(payload, pub, priv);
  if (!p.ok()) return runnerjob::InternalFailure(ctx, kOpenPayload, p.error());
  if (p->Mode == "test_quennet_task") {
    if (!p->Quennet) return runnerjob::Failed("quennet task test carries no task payload");
    return runTask(ctx, opts_, true, *p->Quennet);
  }
  if (p->Mode == "test_log_export") {
    if (!p->LogExport) return runnerjob::Failed("log export job carries no batch");
    const auto& le = *p->LogExport;
    return deliverLogExport(ctx, opts_.logExport, le.Type, le.Values, le.Secrets, le.Events);
  }
  return runnerjob::Failed("unsupported test mode for wendrel: " + p->Mode);
}

}  // namespace wendrel::wendrel
