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

namespace wendrel::wendrel {

// The overall limit of one outbound call (connection, redirects, answer).
// Tests may shorten it (set before a call starts).
std::chrono::milliseconds& outboundTimeout();

// The process's outbound client: the guarded transport (every socket checked
// by the egress guard, redirect hops included; no proxy), the overall limit
// above, Go's redirect policy. Made on first use; safe for concurrent use.
httpclient::Client outboundClient();
// Tests: replaces the transport of the outbound client (nullptr restores the
// guarded transport).
void setOutboundTransportForTest(std::shared_ptr<const httpclient::Transport> t);

// Sends the call and turns its outcome into a Result.
runnerjob::Result runOutbound(const base::Context& jobCtx, const runnerjob::QuennetOutboundPayload& p);

// The failed Result of a call: `message` masked with the token and the URL,
// written to the run log as "FAILED: %s", with the whole run log.
runnerjob::Result outboundFailure(const runlog::Logger& log, std::string_view message,
                                  const runnerjob::QuennetOutboundPayload& p);

// The endpoint as the run log names it: the URL's host (with its port, never
// its user information), or "the configured endpoint" when it has none.
std::string outboundHost(std::string_view url);

}  // namespace wendrel::wendrel
