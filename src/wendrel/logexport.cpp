/*
 * Carries one batch of events to one destination and turns each outcome into a runnerjob::Result.
 * deliverLogExport registers the secrets with the run log before it builds the sender, so that
 * text logged from then on is masked. deliverBatch then reports a sender that failed to build, or
 * sends once under a shortened deadline and sorts the answer into full, partial or failed
 * delivery.
 */
#include "wendrel/logexport.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "logexport/redact.h"
#include "logexport/tenantfacing.h"
#include "runlog/runlog.h"
#include "runnerjob/payloads.h"

namespace wendrel::wendrel {

namespace {

// What the tenant reads when the sender of a known type cannot be built: a
// constructor's own sentence, or its missing-setting text without the
// package prefix ("the Splunk destination has no HEC token").
std::string cannotBuildText(const base::Error& err) {
  // A tenant error is used as worded. Other text loses its first 12 characters when they are the
  // prefix, and both pass through the same cut.
  if (auto* t = logexport::asTenantError(err)) return logexport::cutTenantText(t->msg);
  std::string_view text = err.message();
  constexpr std::string_view kPrefix = "log export: ";
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  return logexport::cutTenantText(std::string(text));
}

}  // namespace

std::pair<base::Context, base::CancelFunc> deliveryContext(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  // Without a deadline there is nothing to shorten, but the caller still gets a cancel function to
  // call.
  if (!deadline) return base::WithCancel(ctx);
  const base::Duration left = *deadline - base::Clock::now();
  // With 60 s left, a quarter is 15 s, capped to 10 s, so sending ends after 50 s. With 20 s left
  // the margin is 5 s. A deadline already past gives a negative quarter, raised to zero, so the
  // deadline is never moved later.
  const base::Duration margin =
      std::clamp(left / 4, base::Duration::zero(), std::chrono::duration_cast<base::Duration>(kResultPostMargin));
  return base::WithDeadline(ctx, *deadline - margin);
}

runnerjob::Result logExportResult(const base::Context&, std::string_view status, std::string_view error,
                               int64_t delivered, int64_t rejected, std::string_view note) {
  runnerjob::Result r;
  r.Status = std::string(status);
  r.Error = std::string(error);
  runnerjob::LogExportResult counts{delivered, rejected, std::string(note)};
  base::json::Writer w(r.Data);
  runnerjob::Write(w, counts);
  return r;
}

runnerjob::Result deliverLogExport(const base::Context& jobCtx, const logexport::Options& opts, std::string_view type,
                                   const logexport::Settings& values, const logexport::Settings& secrets,
                                   const std::vector<logexport::Event>& events) {
  // From here on ctx replaces jobCtx, so that the sender and this code work with the same run log.
  auto [ctx, log] = runlog::Ensure(jobCtx);
  // All at once: one build of the masker and one re-mask of the log,
  // however many secrets the destination has.
  log.AddSecrets(logexport::secretTexts(values, secrets));
  return deliverBatch(ctx, log, type, logexport::NewSender(type, values, secrets, opts), events);
}

runnerjob::Result deliverBatch(const base::Context& ctx, const runlog::Logger& log, std::string_view type,
                            base::Result<std::unique_ptr<logexport::Sender>> sender,
                            const std::vector<logexport::Event>& events) {
  if (!sender.ok()) {
    // An unknown type gets its own message because a newer runner may help, while other build
    // errors concern the destination's settings.
    if (base::As<logexport::UnknownType>(sender.error())) {
      log.Line("log export: this runner cannot deliver to a {} destination", base::Quote(type));
      return runnerjob::Failed("this wendrel does not support the destination type " + std::string(type) +
                    "; upgrade the runner to a build that does");
    }
    std::string text = cannotBuildText(sender.error());
    log.Line("log export: cannot deliver: {}", text);
    return runnerjob::Failed(std::move(text));
  }

  const int64_t n = static_cast<int64_t>(events.size());
  log.Line("log export: delivering {} events to a {} destination", n, type);
  base::Error err;
  {
    // The shortened context covers only the send, so the job's own context still has time left for
    // posting the result.
    auto [sendCtx, cancel] = deliveryContext(ctx);
    err = (*sender)->Send(sendCtx, events);
    cancel();
  }
  // This must come before the general error check: a partial delivery is also an error, but it
  // counts as a success with a note.
  if (auto* p = base::As<logexport::PartialDelivery>(err)) {
    // The collector's count is held within 0 to n, so that delivered and rejected add up to n and
    // neither is negative. For 10 events, 3 rejected gives 7 and 3, a reported 12 gives 0 and 10,
    // and -1 gives 10 and 0.
    const int64_t r = std::min(std::max<int64_t>(p->Rejected, 0), n);
    std::string note = logexport::TenantFacing(err);
    log.Line("log export: the collector rejected {} of {} records: {}", r, n, note);
    return logExportResult(ctx, "success", "", n - r, r, note);
  }
  if (err) {
    // The log and the result both get the tenant's wording instead of the raw error.
    std::string note = logexport::TenantFacing(err);
    log.Line("log export: delivery failed: {}", note);
    return runnerjob::Failed(std::move(note));
  }
  log.Line("log export: delivered {} events", n);
  return logExportResult(ctx, "success", "", n, 0, "");
}

}  // namespace wendrel::wendrel
