// Outbound calls: one POST of a job's raw JSON body, with an optional bearer
// token, to the job's URL, through the process's guarded HTTP client; a 2xx
// answer is success. The run log calls it a webhook.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "runlog/runlog.h"
#include "runnerjob/payloads.h"
#include "runnerjob/result.h"
#include "wendrel/options.h"

namespace wendrel::wendrel {

// The outbound client: the transport of `opts` (by default the guarded
// transport: every socket checked by the egress guard, redirect hops
// included; no proxy), its overall limit, Go's redirect policy. The executor
// makes one and shares it between all calls; it is safe for concurrent use.
httpclient::Client outboundClient(const OutboundOptions& opts);

// Sends the call through `client` and turns its outcome into a Result.
runnerjob::Result runOutbound(const base::Context& jobCtx, const httpclient::Client& client,
                              const runnerjob::QuennetOutboundPayload& p);

// The failed Result of a call: `message` masked with the token and the URL,
// written to the run log as "FAILED: %s", with the whole run log.
runnerjob::Result outboundFailure(const runlog::Logger& log, std::string_view message,
                                  const runnerjob::QuennetOutboundPayload& p);

// The endpoint as the run log names it: the URL's host (with its port, never
// its user information), or "the configured endpoint" when it has none.
std::string outboundHost(std::string_view url);

}  // namespace wendrel::wendrel
