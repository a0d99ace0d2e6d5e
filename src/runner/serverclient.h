// The client of the service's runner API: heartbeat, job claim, delivery
// acknowledgement, job status, log chunks, results, the shutdown notice and
// the error-report tunnel.
//
// Every request carries "Authorization: Bearer <runner key>" and
// "X-Runner-Replica: <replica ref>". The client never retries and logs
// nothing: every failure is returned as an error value, and retries belong
// to the callers. One serverClient is shared by every task of the runner;
// all its methods are safe to call concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/async.h"
#include "httpclient/httpclient.h"
#include "logging/sentry_transport.h"
#include "runner/config.h"

namespace wendrel::runner {

// One job as the claim answer (and the webhook relay's authorisation answer)
// hands it out. Members in the order of the JSON keys.
struct ClaimedJob {
  std::string JobID;          // "jobId"
  std::string Type;           // "type"
  std::string Purpose;        // "purpose": "run" or "test"
  std::string ClaimToken;     // "claimToken"
  std::string Payload;        // "payload": standard base64 of the sealed payload
  std::string SentryTrace;    // "sentryTrace", left out when empty
  std::string SentryBaggage;  // "sentryBaggage", left out when empty
};

// Decodes a ClaimedJob from a JSON object (keys matched exactly, then
// without regard to case; unknown keys ignored).
base::Error DecodeClaimedJob(const base::json::Value& v, ClaimedJob& out);
base::Error DecodeClaimedJob(base::json::Reader& r, ClaimedJob& out);
// Encodes a ClaimedJob as JSON with its keys in order (empty trace and
// baggage left out).
std::string EncodeClaimedJob(const ClaimedJob& job);

// Error-tracker settings of the heartbeat answer.
struct heartbeatSentry {
  std::string Environment;        // "environment"
  double TracesSampleRate = 0;    // "tracesSampleRate"
  std::string RunnerID;           // "runnerId"
  std::string RunnerName;         // "runnerName"
  std::string TenantID;           // "tenantId"
  std::string TenantSlug;         // "tenantSlug"
};

// The heartbeat answer.
struct heartbeatResult {
  int64_t MaxConcurrent = 0;              // "maxConcurrent": 0 when the service has none
  std::string Origin;                     // "origin"
  std::optional<heartbeatSentry> Sentry;  // "sentry": absent or null gives none
  // True when Origin is exactly "self_hosted".
  bool selfHosted() const { return Origin == "self_hosted"; }
};

// The error of a POST answered with a status outside 2xx. Found inside
// wrapped errors with base::As<httpStatusError>(err).
// Text: "postJSON %s: server returned %d: %s" (path, status, body).
struct httpStatusError {
  int Status = 0;
  std::string Path;        // the API path posted, without the base URL
  std::string Body;        // at most the first 256 bytes of the answer body
  std::string RetryAfter;  // the Retry-After header, "" when absent

  std::string Error() const;
};

// Bounds of the service's answers. A decoded answer (heartbeat, job status,
// a postJSON with a decoder) is read up to kDecodedAnswerBytes; the claim
// answer, which carries a whole sealed payload, up to kClaimAnswerBytes, a
// sanity bound against a broken service rather than a payload limit. The
// answers that are not decoded (acknowledgement, log, result, shutdown) are
// read to their end and dropped, keeping only what an error text quotes.
inline constexpr size_t kDecodedAnswerBytes = size_t{1} << 20;
inline constexpr size_t kClaimAnswerBytes = size_t{1} << 30;

// Decodes an answer body into a record; given the parsed JSON root.
using AnswerDecoder = std::function<base::Error(const base::json::Value&)>;

// Request time limits set by the client; tests shorten them. Each is a
// deadline derived from the caller's context, so a shorter caller deadline
// wins. The HTTP client's overall limit applies to every request as well.
struct serverTimeouts {
  base::Duration http = std::chrono::seconds(120);  // the HTTP client's overall limit
  base::Duration heartbeat = std::chrono::seconds(30);
  base::Duration claim = std::chrono::seconds(20);
  base::Duration status = std::chrono::seconds(15);
  base::Duration ack = std::chrono::seconds(10);
  base::Duration log = std::chrono::seconds(10);
  base::Duration result = std::chrono::seconds(120);
};

// The service's answer to a webhook delivery's authorisation.
struct hookAuthorizeResponse {
  std::string HMACSecret;                         // "hmacSecret": "" when no signature is to be checked
  std::optional<std::vector<std::string>> Runs;   // "runs": handed back unchanged (absent: null)
  std::vector<ClaimedJob> Jobs;                   // "jobs": pre-claimed for this runner
};

// What the relay knows of one webhook delivery, sent for its authorisation.
struct hookAuthorizeRequest {
  std::string ContentType;    // "contentType"
  int64_t ContentLength = 0;  // "contentLength": body bytes staged
  std::string SourceIP;       // "sourceIp"
  std::string Authorization;  // "authorization"
  std::string PLVTimestamp;   // "plvTimestamp"
  std::string PLVSignature;   // "plvSignature"
};

class serverClient {
 public:
  // `baseURL` is the configured ServerURL, used unchanged (paths are
  // appended as text). `effConc` starts as `initialEffConc` (the configured
  // concurrency override, 0 when unset).
  serverClient(std::string baseURL, std::string apiKey, ReplicaInfo replica,
               int64_t initialEffConc = 0, serverTimeouts timeouts = {});
  // With an HTTP transport of the caller's (tests inject one that trusts a
  // test CA, or a fake). The client's 120 s overall limit is still applied.
  serverClient(std::string baseURL, std::string apiKey, ReplicaInfo replica,
               std::shared_ptr<const httpclient::Transport> transport, int64_t initialEffConc = 0,
               serverTimeouts timeouts = {});

  // POST /api/runner/heartbeat with the heartbeat body; `publicKey` is the
  // runner's 32-byte X25519 public key.
  base::Result<heartbeatResult> heartbeat(const base::Context& ctx,
                                          const std::array<uint8_t, 32>& publicKey) const;

  // GET /api/runner/jobs/claim[?purpose=<lane>]. No job (std::nullopt) on 204.
  base::Result<std::optional<ClaimedJob>> claim(const base::Context& ctx, std::string_view lane) const;
  // claim with an empty lane.
  base::Result<std::optional<ClaimedJob>> Claim(const base::Context& ctx) const { return claim(ctx, ""); }

  // GET /api/runner/jobs/<id>/status: the job's status text.
  base::Result<std::string> jobStatus(const base::Context& ctx, std::string_view jobID) const;

  // jobStatus without waiting: the request runs on the shared HTTP loop
  // (httpclient::AsyncClient) and `done` runs there with the outcome; it must
  // only record it. The end of `ctx` ends the request.
  void jobStatusAsync(const base::Context& ctx, std::string_view jobID,
                      std::function<void(base::Result<std::string>)> done) const;

  // POST /api/runner/jobs/<id>/ack with {"claimToken": ...}.
  base::Error ackJob(const base::Context& ctx, std::string_view jobID, std::string_view claimToken) const;

  // POST /api/runner/jobs/<id>/log with {"chunk","replace","seq"}.
  base::Error postLog(const base::Context& ctx, std::string_view jobID, std::string_view chunk,
                      bool replace, int64_t seq) const;

  // postLog without waiting, as jobStatusAsync, bounded by `limit` (and the
  // client's own limit of a log post, whichever is shorter) rather than by a
  // caller's context: a log post outlives the job it belongs to.
  void postLogAsync(base::Duration limit, std::string_view jobID, std::string_view chunk, bool replace,
                    int64_t seq, std::function<void(base::Error)> done) const;

  // POST /api/runner/jobs/<id>/result; `resultBody` is the encoded result
  // body (claim token first, then the result's fields).
  base::Error postResult(const base::Context& ctx, std::string_view jobID, std::string_view resultBody) const;

  // POST /api/runner/hooks/<slug>/authorize (the slug escaped as one path
  // segment) with the delivery's facts; the error of postJSON otherwise.
  base::Result<hookAuthorizeResponse> authorizeHook(const base::Context& ctx, std::string_view slug,
                                                    const hookAuthorizeRequest& req) const;

  // POST /api/runner/shutdown with {"replicaRef": ...}.
  base::Error shutdown(const base::Context& ctx) const;

  // The common POST: `path` is appended to the base URL as it is; `body` is
  // the encoded JSON body; `decode`, when given, receives the parsed 2xx
  // answer. Errors: "postJSON %s: build request: %w", "postJSON %s: %w",
  // "postJSON %s: decode response: %w", or an httpStatusError.
  base::Error postJSON(const base::Context& ctx, std::string_view path, std::string_view body,
                       const AnswerDecoder& decode = nullptr) const;

  // The job-path prefix "/api/runner/jobs/" + the job id escaped as one
  // path segment.
  static std::string jobPath(std::string_view jobID);

  int64_t effectiveConcurrency() const { return effConc_.load(); }
  void setEffectiveConcurrency(int64_t n) { effConc_.store(n); }

  const std::string& baseURL() const { return baseURL_; }
  const std::string& apiKey() const { return apiKey_; }
  const ReplicaInfo& replica() const { return replica_; }
  const httpclient::Client& http() const { return http_; }
  const serverTimeouts& timeouts() const { return timeouts_; }

 private:
  httpclient::Request newRequest(std::string method, std::string path) const;
  // The request of postJSON (answer bounds by whether it is decoded).
  httpclient::Request postRequest(std::string_view path, std::string_view body, bool decoded) const;
  // GET steps shared by claim and jobStatus.
  base::Result<httpclient::Response> get(const base::Context& ctx, std::string_view prefix,
                                         std::string path, base::Duration limit,
                                         bool contentType, size_t maxBody) const;

  std::string baseURL_;
  std::string apiKey_;
  ReplicaInfo replica_;
  serverTimeouts timeouts_;
  httpclient::Client http_;
  std::shared_ptr<const httpclient::AsyncClient> async_;  // same connection settings as http_
  mutable std::atomic<int64_t> effConc_{0};
};

// The error tracker's HTTP transport: sends every envelope through the
// service (baseURL + "/api/runner/sentry-envelope") with the runner's
// credentials in place of the tracker's own X-Sentry-Auth header.
class sentryTunnel : public httpclient::RoundTripper {
 public:
  explicit sentryTunnel(std::shared_ptr<const serverClient> client) : client_(std::move(client)) {}

  // The answer and error of the service, unchanged; the status is not looked at.
  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx,
                                               const httpclient::Request& req) override;

 private:
  std::shared_ptr<const serverClient> client_;
};

// The tunnel as the error-tracking client's replaceable round-tripper
// (logging::sentry::HTTPTransportOptions::round_tripper).
logging::sentry::RoundTripper tunnelRoundTripper(std::shared_ptr<sentryTunnel> tunnel);

}  // namespace wendrel::runner
