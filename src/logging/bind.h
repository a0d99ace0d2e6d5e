// Binding the process to the error tracker.
//
// BindSentry initialises the process-wide tracker client (sentry_client.h)
// with the scrubbing hooks (scrub.h) and the traces sampler, and binds the
// tracker's log handler and exception capture into the process logger's
// fan-out (log.h BindTracker). From then on records at the forwarded levels
// reach the tracker as log entries, error records carrying an error become
// exception events, and panic reports send events (panic.h).
//
// The process binds at most once: the first call with a DSN decides. After a
// success later calls change nothing and answer the same flush operation;
// after a failure they answer the same error and nothing is retried.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/log.h"
#include "logging/sentry_client.h"
#include "logging/sentry_transport.h"

namespace wendrel::logging {

// A log attribute's value in the tracker's form: booleans, numbers and
// strings as they are, an empty value as null, any other kind as its text.
sentry::Value SentryValue(const Value& v);

struct SentryConfig {
  std::string DSN;                                // empty: nothing is bound
  std::string Environment;
  std::string Component;                          // the tag `component` on every report
  double TracesSampleRate = 0;                    // tracing is on only above 0
  Level MinLogLevel = kWarn;                      // lowest level forwarded as log entries
  sentry::RoundTripper HTTPTransport;             // where envelopes go
  std::shared_ptr<sentry::Transport> Transport;   // optional: replaces the sending layer
};

// Flushes the tracker client; never absent.
using FlushFunc = std::function<void()>;

// Binds the process to the tracker. Errors: "sentry init: ..." (a DSN that
// does not parse, no transport); the flush operation then does nothing.
std::pair<FlushFunc, base::Error> BindSentry(SentryConfig config);

// How long the flush operation waits for pending envelopes (2 s; tests
// shorten it).
inline std::atomic<base::Duration> sentryFlushTimeout{std::chrono::seconds(2)};

// The sample rate of a new transaction under the configured rate: 0 for the
// health and tunnel endpoints, rate/20 for the runner API, else the rate.
double tracesSampler(const sentry::SamplingContext& sc, double rate);

// The forwarded levels at or above `min`, from -4, 0, 4, 8 and 12.
std::vector<Level> forwardedLevels(Level min);

// The tracker's structured-log handler: forwards records whose level is
// exactly one of `levels` as log entries through the process-wide hub.
std::shared_ptr<const Handler> newSentryLogHandler(std::vector<Level> levels);

// The attribute with its value resolved (deferred values yield theirs).
Attr resolveLogAttr(const std::vector<std::string>& groups, const Attr& a);

// The client options BindSentry uses for `config`.
sentry::ClientOptions sentryClientOptions(const SentryConfig& config);

// Reports `err` on a clone of the context's (or the process) hub with the tag
// "log.message", the fingerprint [message] and the context "log". This is
// the capture that BindSentry hands to the process logger.
void captureLogError(const base::Context& ctx, const base::Error& err, const std::string& message,
                     const std::map<std::string, std::string>& logContext);

}  // namespace wendrel::logging
