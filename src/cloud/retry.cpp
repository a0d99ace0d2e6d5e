// Standard-mode retries with jittered exponential back-off.
#include "cloud/retry.h"

#include <algorithm>
#include <random>

namespace wendrel::cloud {

base::Duration RetryBackoff(const RetryOptions& opts, int attempt) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  base::Duration cap = opts.base;
  for (int i = 1; i < attempt && cap < opts.max_backoff; i++) cap *= 2;
  cap = std::min(cap, opts.max_backoff);
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return std::chrono::duration_cast<base::Duration>(cap * jitter(gen));
}

bool RetryableTransportError(const base::Error& err) {
  switch (httpclient::KindOf(err)) {
    case httpclient::ErrorKind::ConnectionRefused:
    case httpclient::ErrorKind::ConnectionClosed:
    case httpclient::ErrorKind::Timeout:
      return true;
    default:
      return false;
  }
}

base::Result<httpclient::Response> DoWithRetry(const base::Context& ctx, const httpclient::Client& client,
                                               const RetryOptions& opts,
                                               const std::function<base::Result<httpclient::Request>()>& build,
                                               const std::function<bool(const httpclient::Response&)>& retryable) {
  int attempts = std::max(1, opts.max_attempts);
  for (int attempt = 1;; attempt++) {
    auto req = build();
    if (!req) return req.error();
    auto resp = client.Do(ctx, std::move(*req));
    bool again;
    if (!resp) {
      // A time-out of the caller's own context is final; a per-request one
      // is a transient failure.
      again = !ctx.Err() && RetryableTransportError(resp.error());
    } else if (resp->body_error) {
      again = !ctx.Err() && RetryableTransportError(resp->body_error);
      if (!again) return base::Wrap(resp->body_error, fmt::format("reading the answer: {}", resp->body_error));
    } else {
      again = retryable(*resp);
    }
    if (!again || attempt >= attempts) {
      if (resp && resp->body_error)
        return base::Wrap(resp->body_error, fmt::format("reading the answer: {}", resp->body_error));
      return resp;
    }
    if (!base::SleepFor(ctx, RetryBackoff(opts, attempt))) {
      base::Error cause = resp ? base::Error() : resp.error();
      return base::Wrap(ctx.Err(), cause ? fmt::format("{} (while waiting to retry: {})", ctx.Err(), cause)
                                         : ctx.Err().message());
    }
  }
}

}  // namespace wendrel::cloud
