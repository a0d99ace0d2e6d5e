// How envelopes leave the process: a bounded queue drained by one sending
// thread, through a replaceable HTTP round-tripper.
//
// The round-tripper is the one thing the embedding program provides: the
// runner's service client tunnels envelopes through the service with it.
// Sending never blocks the caller: an envelope that finds the queue full is
// dropped. Flush waits, at most for its limit, until what was queued before
// it has been sent (or has failed); a hanging round-trip never holds it up
// beyond that limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/sentry.h"

namespace wendrel::logging::sentry {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  Headers headers;
};

// Sends one HTTP request and returns the answer's status and headers, or the
// error of a request that got no answer. Must honour the context (it is
// cancelled when the transport closes and limited by the request timeout).
// Called from the transport's sending thread only.
using RoundTripper = std::function<base::Result<HTTPResponse>(const base::Context&, const HTTPRequest&)>;

// The whole sending layer of the client (replaceable, e.g. by tests).
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues an envelope; never blocks.
  virtual void SendEnvelope(Envelope env) = 0;
  // Waits for what was queued before the call, at most `timeout`; true when
  // everything was handled in time.
  virtual bool Flush(base::Duration timeout) = 0;
  // Stops sending; queued envelopes are dropped.
  virtual void Close() {}
};

struct HTTPTransportOptions {
  RoundTripper round_tripper;
  Dsn dsn;
  SdkInfo sdk;
  size_t queue_size = 30;                                       // envelopes waiting to be sent
  base::Duration request_timeout = std::chrono::seconds(30);   // one round-trip
};

// The client's own sending layer: POSTs each envelope to the DSN's envelope
// endpoint with Content-Type application/x-sentry-envelope and the
// X-Sentry-Auth header, and honours the tracker's rate limits (429 with
// Retry-After, X-Sentry-Rate-Limits) by dropping what they cover until they
// expire.
class HTTPTransport : public Transport {
 public:
  explicit HTTPTransport(HTTPTransportOptions opts);
  ~HTTPTransport() override;  // closes
  void SendEnvelope(Envelope env) override;
  bool Flush(base::Duration timeout) override;
  void Close() override;

  // Counters, for diagnostics and tests.
  struct Stats {
    uint64_t sent = 0;     // answered (any status)
    uint64_t failed = 0;   // no answer
    uint64_t dropped = 0;  // queue full, rate limited or closed
  };
  Stats stats() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The rate-limit category of an envelope item type ("event" -> "error").
std::string rateLimitCategory(std::string_view item_type);

}  // namespace wendrel::logging::sentry
