// The retry rule the cloud clients share, after the AWS SDKs' "standard"
// mode: a call is tried at most `max_attempts` times; an attempt is repeated
// when the answer is retryable (the caller decides: throttling codes, 500,
// 502, 503, 504...) or the connection failed (refused, closed before a
// whole answer, a per-request time-out); between attempts it waits a
// random time from 0 to min(base * 2^(attempt-1), max_backoff). Everything
// happens within the caller's context: when it ends, the wait ends and its
// error is returned. A refusal of the egress guard is never retried.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

struct RetryOptions {
  int max_attempts = 3;
  base::Duration base = std::chrono::seconds(1);
  base::Duration max_backoff = std::chrono::seconds(20);
};

// The wait before attempt `attempt` + 1 (attempt counted from 1), jittered.
base::Duration RetryBackoff(const RetryOptions& opts, int attempt);

// Whether a transport failure is worth another attempt.
bool RetryableTransportError(const base::Error& err);

// Sends the request `build` makes (called once per attempt, so that each
// attempt is signed anew) through `client`, retrying as described above.
// `retryable` classifies an answer. Returns the last answer (retryable or
// not) or the last transport failure; a failure that ended the context
// wraps the context's error.
base::Result<httpclient::Response> DoWithRetry(const base::Context& ctx, const httpclient::Client& client,
                                               const RetryOptions& opts,
                                               const std::function<base::Result<httpclient::Request>()>& build,
                                               const std::function<bool(const httpclient::Response&)>& retryable);

}  // namespace wendrel::cloud
