// Result posting and the job's error-tracker transaction.
//
// postResult is the one way a result reaches the service: it stamps the
// job's transaction with the outcome, builds the result body (claim token
// first) and posts it, up to three attempts one retry wait apart; 400 and
// 409 are not retried. It never returns an error: every outcome is logged.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "runner/serverclient.h"
#include "runnerjob/result.h"

namespace wendrel::runner {

void postResult(const base::Context& ctx, const serverClient& client, const ClaimedJob& job,
                const runnerjob::Result& result);

// Opens the job's transaction when an error tracker is bound: the job's own
// hub (a clone) and the transaction go into the returned context, which the
// job uses from then on. Without a tracker: the context unchanged. The
// returned finish operation (never empty) finishes the transaction once.
struct JobTransaction {
  base::Context ctx;
  std::function<void()> finish;
  bool active = false;
};
JobTransaction startJobTransaction(const base::Context& jobCtx, const ClaimedJob& job);

// Sets the status of the transaction `ctx` carries from the result's Status
// ("failed": internal_error, "cancelled": cancelled, else ok).
void stampJobOutcome(const base::Context& ctx, const runnerjob::Result& result);

}  // namespace wendrel::runner
