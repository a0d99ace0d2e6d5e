// A fake of the service's runner API for tests and the local demo, and the
// small loopback HTTP/1.1 server it is built on.
//
// FakeService listens on 127.0.0.1 (a free port), answers every route of the
// runner API with sensible defaults, records every request, can be scripted
// per route (status, body, headers, delay, dropped connection, hang) and
// hands out queued jobs, sealing their payloads to the public key of the
// runner's latest heartbeat (crypto_box_seal).
//
//   fakeservice::FakeService svc;
//   svc.QueueReply(fakeservice::Route::Claim, fakeservice::Reply::With(500, "boom"));
//   svc.AddJob({.JobID = "j1", .Type = "quennet", .Purpose = "run", .Plaintext = payload});
//   ... run the runner against svc.URL() ...
//   auto acks = svc.Requests(fakeservice::Route::Ack);
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrel::fakeservice {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::steady_clock::duration;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, undecoded
  std::string path;    // the target without its query, undecoded
  std::string query;   // after '?', undecoded; "" when none
  Headers headers;
  std::string body;
  // Set by FakeService: the route and, for job routes, the job id (path
  // segment percent-decoded).
  int route = -1;  // a Route value, -1 when none matched
  std::string jobID;
  // When the whole request had been read.
  std::chrono::steady_clock::time_point at;

  // The first value of header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The decoded value of query parameter `name`, "" when absent.
  std::string QueryParam(std::string_view name) const;
};

// How to answer one request.
struct Reply {
  int status = 200;
  std::string body;
  Headers headers;  // Content-Length is added; Content-Type when body is non-empty and none given
  // Wait this long before sending anything.
  Duration delay{0};
  // Close the connection without answering (after `delay`).
  bool drop = false;
  // Never answer; the connection is held until the client gives up or the
  // server stops.
  bool hang = false;
  // Send the headers at once, then the body one byte per `trickle` interval.
  Duration trickle{0};
  // Send the headers and this many body bytes, then close the connection
  // (a body cut short of its Content-Length).
  std::optional<size_t> cut_body_at;
  // Bytes sent after an answer that has no body (204, 304, a HEAD answer),
  // as a faulty peer sends a body there: in a write of their own, a moment
  // after the answer (so the client has finished with it), on the same
  // connection.
  std::string stray;

  // Reply::With(500, "boom"): a plain answer (avoids aggregate-initialiser
  // warnings about the members left out).
  static Reply With(int status, std::string body = "", Headers headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

// A small threaded HTTP/1.1 server on 127.0.0.1 with keep-alive. Each
// connection is served by its own task. Requests are recorded in order.
class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds to `host` (default 127.0.0.1) on a free port. Aborts the test
  // program when it cannot listen.
  void Start(const std::string& host = "127.0.0.1");
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Waits until at least `n` requests were received or `timeout` passed.
  bool WaitForRequests(size_t n, Duration timeout) const;
  // Waits until the stray bytes of `n` answers were sent or `timeout` passed.
  bool WaitForStrayBytes(size_t n, Duration timeout) const;
  // Number of TCP connections accepted so far.
  size_t Connections() const;
  // Number of connections accepted and not yet closed by the client.
  size_t OpenConnections() const;
  // Waits until exactly `n` connections are open or `timeout` passed.
  bool WaitForOpenConnections(size_t n, Duration timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Routes of the runner API.
enum class Route {
  Heartbeat,       // POST /api/runner/heartbeat
  Claim,           // GET  /api/runner/jobs/claim
  JobStatus,       // GET  /api/runner/jobs/<id>/status
  Ack,             // POST /api/runner/jobs/<id>/ack
  Log,             // POST /api/runner/jobs/<id>/log
  Result,          // POST /api/runner/jobs/<id>/result
  Shutdown,        // POST /api/runner/shutdown
  SentryEnvelope,  // POST /api/runner/sentry-envelope
  Other,           // anything else (404 by default)
};

std::string_view RouteName(Route r);

// A job to hand out on a claim.
struct FakeJob {
  std::string JobID;
  std::string Type;
  std::string Purpose = "run";
  std::string ClaimToken;  // generated when empty
  // The payload before sealing; sealed to the runner's public key (from the
  // latest heartbeat) when the job is claimed.
  std::string Plaintext;
  // When set, sent as the payload as it is (no sealing).
  std::optional<std::string> PayloadBase64;
  std::string SentryTrace;
  std::string SentryBaggage;
  // Only claims of this lane ("run", "test") get the job; "" for any claim.
  std::string Lane;
};

class FakeService {
 public:
  // Starts listening at once.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The base URL to configure as the runner's ServerURL: "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;

  // The API key the service accepts; when set (non-empty), requests without
  // "Authorization: Bearer <key>" are answered 401. Empty by default (any key).
  void SetAPIKey(std::string key);

  // Default reply of a route, replacing the built-in behaviour.
  void SetReply(Route r, Reply reply);
  // A one-shot reply, used (in order of queueing) before the default.
  void QueueReply(Route r, Reply reply);
  // A handler for a route; it wins over SetReply (queued replies still first).
  void SetHandler(Route r, std::function<Reply(const RecordedRequest&)> h);
  // Back to the built-in behaviour for every route; queues emptied.
  void ResetReplies();

  // The heartbeat answer of the built-in behaviour (the JSON body). Default:
  // {"maxConcurrent":0,"origin":"self_hosted"}.
  void SetHeartbeatAnswer(std::string json);
  // The status text answered for a job ("running" by default).
  void SetJobStatus(const std::string& jobID, std::string status);

  // Queues a job for the built-in claim behaviour (200 with the job, 204
  // when none is queued for the lane).
  void AddJob(FakeJob job);
  size_t PendingJobs() const;

  // The public key of the latest heartbeat (decoded "publicKey"), if any.
  std::optional<std::array<uint8_t, 32>> RunnerPublicKey() const;
  // Seals `plaintext` to `publicKey` (crypto_box_seal), standard base64.
  static std::string SealBase64(const std::array<uint8_t, 32>& publicKey, std::string_view plaintext);

  // Every request received, in order; or those of one route.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Route r) const;
  void ClearRequests();
  // Waits until at least `n` requests of route `r` were received.
  bool WaitFor(Route r, size_t n, Duration timeout) const;

  HttpServer& server();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::fakeservice
