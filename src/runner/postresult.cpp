/*
 * Delivers a finished job's result and records its outcome on the job's tracing transaction. The
 * two are linked only through the context: startJobTransaction stores the transaction there, and
 * postResult finds it again through stampJobOutcome. A caller must therefore post with the
 * returned context, and call `finish` afterwards so that the status is set before the transaction
 * ends.
 */
#include "runner/postresult.h"

#include <mutex>

#include "logging/log.h"
#include "logging/sentry_client.h"
#include "logging/sentry_tracing.h"
#include "runner/resultbody.h"
#include "runner/timings.h"

namespace wendrel::runner {

namespace sentry = logging::sentry;

void postResult(const base::Context& ctx, const serverClient& client, const ClaimedJob& job,
                const runnerjob::Result& result) {
  constexpr int kAttempts = 3;
  // Stamped before the first post, so the transaction shows how the job ended even if no attempt
  // gets through.
  stampJobOutcome(ctx, result);
  // Encoded once, so each attempt sends the same bytes.
  std::string body = encodeResultBody(job.ClaimToken, result);
  for (int attempt = 1;; ++attempt) {
    base::Error err = client.postResult(ctx, job.JobID, body);
    if (!err) return;
    // As gives null for an error that is not an HTTP status, such as a failed connection; that
    // falls through to the retry path.
    if (auto* s = base::As<httpStatusError>(err); s && (s->Status == 400 || s->Status == 409)) {
      logging::Error("runner: server refused this result; not retrying",
                     {{"jobID", job.JobID}, {"status", s->Status}, {"error", err}, logging::SentrySkip()});
      return;
    }
    // Tested before the wait, so the last failure returns at once: three failures mean two
    // warnings, two waits and one error.
    if (attempt == kAttempts) {
      logging::Error("runner: post result failed, giving up",
                     {{"jobID", job.JobID}, {"attempts", kAttempts}, {"error", err}});
      return;
    }
    logging::Warn("runner: post result failed, retrying",
                  {{"jobID", job.JobID}, {"attempt", attempt}, {"of", kAttempts}, {"error", err}});
    // False means the context ended during the wait. `err` is still the last post's failure, so
    // that is what gets logged.
    if (!base::SleepFor(ctx, Timings().resultRetryWait)) {
      logging::Error("runner: context ended before this result could be posted",
                     {{"jobID", job.JobID}, {"attempt", attempt}, {"error", err}});
      return;
    }
  }
}

JobTransaction startJobTransaction(const base::Context& jobCtx, const ClaimedJob& job) {
  // These defaults are a complete answer: without a tracker the caller still gets its context and
  // a callable `finish`.
  JobTransaction out{jobCtx, [] {}, false};
  if (!logging::SentryBound()) return out;
  // The job's own hub: a clone, so its tags and breadcrumbs stay with it.
  auto hub = sentry::HubFor(jobCtx)->Clone();
  base::Context ctx = sentry::SetHubOnContext(jobCtx, hub);
  sentry::TransactionOptions opts;
  opts.op = "runner.job";
  opts.source = "task";
  // The trace and baggage values received with the job make this transaction part of the sender's
  // trace.
  opts.sentry_trace = job.SentryTrace;
  opts.baggage = job.SentryBaggage;
  auto [txCtx, tx] = sentry::StartTransaction(ctx, "runner job " + job.Type, opts);
  tx->SetTag("job.id", job.JobID);
  tx->SetTag("job.type", job.Type);
  tx->SetTag("job.purpose", job.Purpose);
  out.ctx = txCtx;
  out.active = true;
  // std::once_flag cannot be copied, but std::function needs a copyable callable. Sharing the flag
  // also makes copies of `finish` count as one.
  auto once = std::make_shared<std::once_flag>();
  out.finish = [tx = tx, once] { std::call_once(*once, [&] { tx->Finish(); }); };
  return out;
}

void stampJobOutcome(const base::Context& ctx, const runnerjob::Result& result) {
  auto tx = sentry::TransactionFromContext(ctx);
  // Without a transaction in the context this does nothing, so postResult can call it
  // unconditionally.
  if (!tx) return;
  if (result.Status == "failed")
    tx->SetStatus(sentry::SpanStatus::InternalError);
  else if (result.Status == "cancelled")
    tx->SetStatus(sentry::SpanStatus::Cancelled);
  else
    tx->SetStatus(sentry::SpanStatus::Ok);
}

}  // namespace wendrel::runner
