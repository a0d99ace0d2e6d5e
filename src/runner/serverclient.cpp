/*
 * Carries out the runner's calls to the service: each one becomes an HTTP request, and its answer
 * becomes a record or an error value. Requests get the base URL, key and replica header in one
 * place, have their URL checked, and then go out through the blocking client or the shared
 * asynchronous loop. Both routes end in the same outcome functions, so a caller sees the same
 * error texts whichever way it asked. After construction only the effective concurrency changes,
 * and it is atomic. The error tracker's envelopes take a separate path that borrows this client's
 * URL, credentials and HTTP client.
 */
#include "runner/serverclient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"

namespace wendrel::runner {

namespace json = base::json;
using httpclient::Request;
using httpclient::Response;

namespace {

// Error bodies carry at most this many bytes into error values.
constexpr size_t kErrorBodyBytes = 256;

// Matters most for claim and job status, whose bodies were read under far larger bounds: a
// 300-byte error page is cut to 256 bytes, a 10-byte one is kept whole.
std::string firstBytes(const std::string& s) { return s.substr(0, std::min(s.size(), kErrorBodyBytes)); }

// Parses a service answer: the first JSON value of the body; anything after
// it is not read.
base::Result<json::Document> parseAnswer(const std::string& body) {
  json::ParseOptions po;
  po.allow_trailing = true;
  return json::Parse(body, po);
}

base::Error decodeSentry(const json::Value& v, heartbeatSentry& s) {
  return json::DecodeObject(v, "heartbeatSentry",
                            {{"environment", s.Environment},
                             {"tracesSampleRate", s.TracesSampleRate},
                             {"runnerId", s.RunnerID},
                             {"runnerName", s.RunnerName},
                             {"tenantId", s.TenantID},
                             {"tenantSlug", s.TenantSlug}});
}

base::Error decodeHeartbeat(const json::Value& v, heartbeatResult& r) {
  return json::DecodeObject(
      v, "heartbeatResult",
      {{"maxConcurrent", r.MaxConcurrent}, {"origin", r.Origin},
       {"sentry", [&r](json::ValueRef sv) -> base::Error {
                     if (sv->is_null()) return {};  // null leaves the member as it is (absent)
                     // Works on a copy that starts from the settings r already holds, if any.
                     // r.Sentry is assigned only once the whole object has decoded, so an error
                     // leaves the earlier settings in place.
                     heartbeatSentry s = r.Sentry.value_or(heartbeatSentry{});
                     if (auto e = decodeSentry(*sv, s)) return e;
                     r.Sentry = std::move(s);
                     return {};
                   }}});
}

// Go's time.Time.UTC().Format(time.RFC3339) of a whole-second UTC time.
std::string startedAtText(const base::Time& t) {
  // A copy is changed, so the caller's time keeps its own offset.
  base::Time utc = t;
  utc.offset_seconds = 0;
  return base::FormatRFC3339(utc);
}

}  // namespace

// ---- ClaimedJob ----

template <class In>
base::Error decodeClaimedJob(In v, ClaimedJob& j) {
  // One member table serves both input kinds, so a key added here is read from a parsed tree and
  // from a streaming reader alike.
  return json::DecodeObject(v, "ClaimedJob",
                            {{"jobId", j.JobID}, {"type", j.Type},
                             {"purpose", j.Purpose},
                             {"claimToken", j.ClaimToken},
                             {"payload", j.Payload},
                             {"sentryTrace", j.SentryTrace},
                             {"sentryBaggage", j.SentryBaggage}});
}

// The template argument is spelled out because deduction from a plain parameter would pick a
// by-value type, copying the tree or the reader. The Reader& form must work on the caller's own
// reader.
base::Error DecodeClaimedJob(const json::Value& v, ClaimedJob& j) { return decodeClaimedJob<json::ValueRef>(v, j); }
base::Error DecodeClaimedJob(json::Reader& r, ClaimedJob& j) { return decodeClaimedJob<json::Reader&>(r, j); }

std::string EncodeClaimedJob(const ClaimedJob& j) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jobId").String(j.JobID);
  w.Key("type").String(j.Type);
  w.Key("purpose").String(j.Purpose);
  w.Key("claimToken").String(j.ClaimToken);
  w.Key("payload").String(j.Payload);
  // Only the two trace members are optional; the five above are written even when empty.
  if (!j.SentryTrace.empty()) w.Key("sentryTrace").String(j.SentryTrace);
  if (!j.SentryBaggage.empty()) w.Key("sentryBaggage").String(j.SentryBaggage);
  w.EndObject();
  return out;
}

// RetryAfter is not part of the text, so a caller that wants to honour it must get at the typed
// value. Status 503 with body "busy" on /api/runner/shutdown reads "postJSON /api/runner/shutdown:
// server returned 503: busy".
std::string httpStatusError::Error() const {
  return fmt::format("postJSON {}: server returned {}: {}", Path, Status, Body);
}

// ---- serverClient ----

serverClient::serverClient(std::string baseURL, std::string apiKey, ReplicaInfo replica, int64_t initialEffConc,
                           serverTimeouts timeouts)
    : serverClient(std::move(baseURL), std::move(apiKey), std::move(replica), httpclient::NewDefaultTransport(),
                   initialEffConc, timeouts) {}

// The transport must not be null, since its options are read here to build the asynchronous
// client. It is copied into http_ rather than moved: members are initialised in declaration order,
// so async_ comes after http_ and still needs the pointer.
serverClient::serverClient(std::string baseURL, std::string apiKey, ReplicaInfo replica,
                           std::shared_ptr<const httpclient::Transport> transport, int64_t initialEffConc,
                           serverTimeouts timeouts)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      replica_(std::move(replica)),
      timeouts_(timeouts),
      http_(transport, httpclient::ClientOptions{timeouts.http, 10, /*refuse_https_downgrade=*/true}),
      async_(std::make_shared<httpclient::AsyncClient>(transport->options(), timeouts.http)),
      effConc_(initialEffConc) {}

// Escaping keeps an id from adding path levels: "a/b" becomes "a%2Fb", and the "/status", "/ack",
// "/log" or "/result" that callers append still lands directly after the id.
std::string serverClient::jobPath(std::string_view jobID) {
  return "/api/runner/jobs/" + httpclient::PathSegmentEscape(jobID);
}

// The URL is joined but not checked here. Each path that sends such a request runs CheckURL first,
// which turns a malformed base URL into a "build request" error.
Request serverClient::newRequest(std::string method, std::string path) const {
  Request r;
  r.method = std::move(method);
  r.url = baseURL_ + path;
  r.headers.emplace_back("Authorization", "Bearer " + apiKey_);
  r.headers.emplace_back("X-Runner-Replica", replica_.Ref);
  return r;
}

Request serverClient::postRequest(std::string_view path, std::string_view body, bool decoded) const {
  Request req = newRequest("POST", std::string(path));
  req.body = std::string(body);
  req.has_body = true;
  req.headers.emplace_back("Content-Type", "application/json");
  if (decoded) {
    req.max_body = kDecodedAnswerBytes;
  } else {
    // These bytes are needed only if the status turns out to be an error, as postOutcome ignores
    // the body of a 2xx answer without a decoder. Reading the excess matters because an HTTP/1.1
    // connection cannot be reused while part of an answer is still unread.
    req.max_body = kErrorBodyBytes;
    req.read_excess = true;
  }
  return req;
}

namespace {

// What a POST's answer (or failure) means: the errors of postJSON.
base::Error postOutcome(std::string_view path, const base::Result<Response>& r, const AnswerDecoder& decode) {
  // The order decides which error wins: a failed exchange first, then the status, and the body
  // only for a 2xx answer that has a decoder.
  if (!r.ok()) {
    if (httpclient::KindOf(r.error()) == httpclient::ErrorKind::BadRequest)
      return base::Errorf("postJSON {}: build request: {}", path, r.error());
    return base::Errorf("postJSON {}: {}", path, r.error());
  }
  const Response& resp = r.value();
  if (resp.status >= 200 && resp.status <= 299) {
    // Without a decoder the status alone settles success, so a body that failed to arrive does not
    // turn a 2xx into an error.
    if (!decode) return {};
    if (resp.body_error) return base::Errorf("postJSON {}: decode response: {}", path, resp.body_error);
    auto doc = parseAnswer(resp.body);
    if (!doc.ok()) return base::Errorf("postJSON {}: decode response: {}", path, doc.error());
    if (auto e = decode(doc->root())) return base::Errorf("postJSON {}: decode response: {}", path, e);
    return {};
  }
  // Everything outside 200 to 299 ends here, including a 3xx that the HTTP client handed back. The
  // body is cut again because a request with a decoder may have read up to 1 MiB.
  httpStatusError se{resp.status, std::string(path), firstBytes(resp.body), resp.Header("Retry-After")};
  // The text is made before se is moved. Calling Error() inside the Typed call could read an
  // emptied value, as the order in which arguments are evaluated is not fixed.
  std::string text = se.Error();
  return base::Typed(std::move(se), std::move(text));
}

// A GET's transport failure with its prefix ("claim", "job status").
base::Error getFailure(std::string_view prefix, const base::Error& err) {
  if (httpclient::KindOf(err) == httpclient::ErrorKind::BadRequest)
    return base::Errorf("{}: build request: {}", prefix, err);
  return base::Errorf("{}: {}", prefix, err);
}

// What the job status answer (or failure) means.
base::Result<std::string> statusOutcome(const base::Result<Response>& r) {
  // Reached with a failure only from jobStatusAsync. jobStatus returns earlier in that case,
  // because get has already added the prefix and a second pass would double it.
  if (!r.ok()) return getFailure("job status", r.error());
  const Response& resp = r.value();
  // Only 200 counts as an answer here; another 2xx, such as 204, is reported as an error.
  if (resp.status != 200) return base::Errorf("job status: server returned {}: {}", resp.status, firstBytes(resp.body));
  if (resp.body_error) return base::Errorf("job status: decode response: {}", resp.body_error);
  auto doc = parseAnswer(resp.body);
  if (!doc.ok()) return base::Errorf("job status: decode response: {}", doc.error());
  std::string status;
  if (auto e = json::DecodeObject(doc->root(), "", {{"status", status}}))
    return base::Errorf("job status: decode response: {}", e);
  return status;
}

// Shared by the blocking and the asynchronous log post so that both send the same shape, for
// example {"chunk":"hi","replace":false,"seq":3}.
std::string logBody(std::string_view chunk, bool replace, int64_t seq) {
  std::string body;
  json::Writer(body).BeginObject().Key("chunk").String(chunk).Key("replace").Bool(replace).Key("seq").Int(seq).EndObject();
  return body;
}

}  // namespace

// Sets no deadline itself; callers that want one pass a context that has it. Whether a decoder is
// given also picks how much of the answer is kept, so it must be known before the request is sent.
base::Error serverClient::postJSON(const base::Context& ctx, std::string_view path, std::string_view body,
                                   const AnswerDecoder& decode) const {
  Request req = postRequest(path, body, decode != nullptr);
  if (auto e = httpclient::CheckURL(req.url)) return base::Errorf("postJSON {}: build request: {}", path, e);
  return postOutcome(path, http_.Do(ctx, std::move(req)), decode);
}

base::Result<heartbeatResult> serverClient::heartbeat(const base::Context& parent,
                                                      const std::array<uint8_t, 32>& publicKey) const {
  auto [ctx, cancel] = base::WithTimeout(parent, timeouts_.heartbeat);
  // Keys in sorted order, as a JSON object built from a map.
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("acksDelivery").Bool(true);
  // Read at the moment of sending, so a change made through setEffectiveConcurrency shows up in
  // the next heartbeat. The maxConcurrent that comes back is only returned; applying it is up to
  // the caller.
  w.Key("effectiveConcurrency").Int(effectiveConcurrency());
  w.Key("hostname").String(replica_.Hostname);
  w.Key("platform").String(replica_.Platform);
  w.Key("publicKey").String(base::Base64Encode(std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size())));
  w.Key("replicaRef").String(replica_.Ref);
  w.Key("startedAt").String(startedAtText(replica_.StartedAt));
  w.Key("version").String(replica_.Version);
  w.EndObject();

  heartbeatResult res;
  // Capturing res by reference works because postJSON runs the decoder before it returns and does
  // not keep it.
  auto err = postJSON(ctx, "/api/runner/heartbeat", body,
                      [&res](const json::Value& v) { return decodeHeartbeat(v, res); });
  cancel();
  if (err) return err;
  return res;
}

// Returns an answer of any status and leaves its meaning to the caller. Failures already carry the
// prefix, so callers pass them on as they are.
base::Result<Response> serverClient::get(const base::Context& parent, std::string_view prefix, std::string path,
                                         base::Duration limit, bool contentType, size_t maxBody) const {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  Request req = newRequest("GET", std::move(path));
  req.max_body = maxBody;
  if (contentType) req.headers.emplace_back("Content-Type", "application/json");
  if (auto e = httpclient::CheckURL(req.url)) return base::Errorf("{}: build request: {}", prefix, e);
  auto r = http_.Do(ctx, std::move(req));
  cancel();
  if (!r.ok()) return getFailure(prefix, r.error());
  return r;
}

base::Result<std::optional<ClaimedJob>> serverClient::claim(const base::Context& ctx, std::string_view lane) const {
  std::string path = "/api/runner/jobs/claim";
  // Lane "test" asks for "?purpose=test"; an empty lane leaves the query out altogether.
  if (!lane.empty()) path += "?purpose=" + httpclient::QueryEscape(lane);
  auto r = get(ctx, "claim", std::move(path), timeouts_.claim, /*contentType=*/true, kClaimAnswerBytes);
  if (!r.ok()) return r.error();
  const Response& resp = r.value();
  // An empty optional is a normal outcome, distinct from an error, so callers have to test both.
  if (resp.status == 204) return std::optional<ClaimedJob>();
  if (resp.status == 200) {
    if (resp.body_error) return base::Errorf("claim: decode response: {}", resp.body_error);
    // Read straight from the body: a large payload is held once, not again
    // in a document tree. What follows the answer's value is not read.
    json::Reader reader(resp.body);
    // Filled locally and handed out only after a full decode, so a broken answer never yields a
    // half-filled job.
    ClaimedJob job;
    if (auto e = DecodeClaimedJob(reader, job)) return base::Errorf("claim: decode response: {}", e);
    return std::optional<ClaimedJob>(std::move(job));
  }
  return base::Errorf("claim: server returned {}: {}", resp.status, firstBytes(resp.body));
}

base::Result<std::string> serverClient::jobStatus(const base::Context& ctx, std::string_view jobID) const {
  auto r = get(ctx, "job status", jobPath(jobID) + "/status", timeouts_.status, /*contentType=*/false,
               kDecodedAnswerBytes);
  if (!r.ok()) return r.error();
  return statusOutcome(r);
}

void serverClient::jobStatusAsync(const base::Context& ctx, std::string_view jobID,
                                  std::function<void(base::Result<std::string>)> done) const {
  Request req = newRequest("GET", jobPath(jobID) + "/status");
  req.max_body = kDecodedAnswerBytes;
  // The limit travels with the request instead of a derived context, since this function returns
  // long before the request ends.
  req.timeout = timeouts_.status;
  if (auto e = httpclient::CheckURL(req.url)) {
    base::Error err = base::Errorf("job status: build request: {}", e);
    // Even this early failure is delivered through the loop, so done is not run inside the
    // caller's own call and arrives on the same thread as any other outcome.
    httpclient::loop::At(base::Clock::now(), [done = std::move(done), err] { done(err); });
    return;
  }
  // The callback captures done but not this, so it does not touch the client when the answer comes
  // in.
  async_->Start(ctx, std::move(req), [done = std::move(done)](base::Result<Response> r) { done(statusOutcome(r)); });
}

void serverClient::postLogAsync(base::Duration limit, std::string_view jobID, std::string_view chunk, bool replace,
                                int64_t seq, std::function<void(base::Error)> done) const {
  std::string path = jobPath(jobID) + "/log";
  Request req = postRequest(path, logBody(chunk, replace, seq), false);
  // With the default 10 s log limit, a limit of 500 ms gives 500 ms and one of 30 s gives 10 s.
  // Zero or a negative value means no wish of the caller's and also gives 10 s.
  req.timeout = limit > base::Duration::zero() ? std::min(limit, timeouts_.log) : timeouts_.log;
  if (auto e = httpclient::CheckURL(req.url)) {
    base::Error err = base::Errorf("postJSON {}: build request: {}", path, e);
    httpclient::loop::At(base::Clock::now(), [done = std::move(done), err] { done(err); });
    return;
  }
  // With a background context only the request's own timeout can end it early. The path is
  // captured by value for the error text, and the body was copied into the request, so the
  // caller's views need not outlive this call.
  async_->Start(base::Context::Background(), std::move(req),
                [done = std::move(done), path](base::Result<Response> r) { done(postOutcome(path, r, nullptr)); });
}

base::Error serverClient::ackJob(const base::Context& parent, std::string_view jobID,
                                 std::string_view claimToken) const {
  auto [ctx, cancel] = base::WithTimeout(parent, timeouts_.ack);
  std::string body;
  json::Writer(body).BeginObject().Key("claimToken").String(claimToken).EndObject();
  // No decoder is passed, so any 2xx counts as acknowledged whatever its body says.
  auto err = postJSON(ctx, jobPath(jobID) + "/ack", body);
  cancel();
  return err;
}

base::Error serverClient::postLog(const base::Context& parent, std::string_view jobID, std::string_view chunk,
                                  bool replace, int64_t seq) const {
  auto [ctx, cancel] = base::WithTimeout(parent, timeouts_.log);
  auto err = postJSON(ctx, jobPath(jobID) + "/log", logBody(chunk, replace, seq));
  cancel();
  return err;
}

base::Error serverClient::postResult(const base::Context& parent, std::string_view jobID,
                                     std::string_view resultBody) const {
  auto [ctx, cancel] = base::WithTimeout(parent, timeouts_.result);
  // The body is sent exactly as given, with no check that it is valid JSON or holds the claim
  // token.
  auto err = postJSON(ctx, jobPath(jobID) + "/result", resultBody);
  cancel();
  return err;
}

// Adds no time limit of its own, unlike the heartbeat or the acknowledgement; the wait is bounded
// by the caller's context and the HTTP client's overall limit.
base::Error serverClient::shutdown(const base::Context& ctx) const {
  std::string body;
  json::Writer(body).BeginObject().Key("replicaRef").String(replica_.Ref).EndObject();
  return postJSON(ctx, "/api/runner/shutdown", body);
}

// ---- sentryTunnel ----

base::Result<Response> sentryTunnel::RoundTrip(const base::Context& ctx, const Request& in) {
  std::string url = client_->baseURL() + "/api/runner/sentry-envelope";
  if (auto e = httpclient::CheckURL(url)) return e;
  // The incoming URL is dropped and replaced below, so the address the tracker client chose has no
  // effect.
  Request out = in;  // method, headers and body as the tracker client made them
  out.url = std::move(url);
  // A Host header naming the tracker's server would contradict the new URL, so it is removed along
  // with the tracker's own credentials before the runner's are set.
  httpclient::DelHeader(out.headers, "Host");
  httpclient::DelHeader(out.headers, "X-Sentry-Auth");
  httpclient::SetHeader(out.headers, "Authorization", "Bearer " + client_->apiKey());
  httpclient::SetHeader(out.headers, "X-Runner-Replica", client_->replica().Ref);
  return client_->http().Do(ctx, std::move(out));
}

}  // namespace wendrel::runner

namespace wendrel::runner {

// The returned function holds a share of the tunnel, which in turn holds the client, so both live
// as long as the tracker keeps the function.
logging::sentry::RoundTripper tunnelRoundTripper(std::shared_ptr<sentryTunnel> tunnel) {
  return [tunnel](const base::Context& ctx,
                  const logging::sentry::HTTPRequest& in) -> base::Result<logging::sentry::HTTPResponse> {
    Request req;
    req.method = in.method;
    req.url = in.url;
    req.headers = in.headers;
    req.body = in.body;
    req.has_body = true;
    auto r = tunnel->RoundTrip(ctx, req);
    if (!r.ok()) return r.error();
    // Only status and headers go back; the answer's body is dropped. The headers can be moved out
    // because r is local.
    return logging::sentry::HTTPResponse{r->status, std::move(r->headers)};
  };
}

}  // namespace wendrel::runner
