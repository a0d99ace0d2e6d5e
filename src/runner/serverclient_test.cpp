/*
 * Runs a real serverClient over HTTP against a fake service and checks both ends of each exchange:
 * what the call returned and what request the service recorded. A test scripts an answer for a
 * route, makes the call, then looks at the result and at Requests(). Error texts and JSON bodies
 * are mostly compared as whole strings, so a change in wording, key order or escaping shows up
 * here. The later tests send tracker envelopes through sentryTunnel, which uses the same client,
 * and claim a job sealed to the key sent in a heartbeat.
 */
#include "runner/serverclient.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/fakeservice/fakeservice.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;

// StartedAt has an offset and a fraction on purpose: 12:03:07.5 at +02:00 must appear in the
// heartbeat body as 10:03:07Z, in UTC with whole seconds.
ReplicaInfo testReplica() {
  ReplicaInfo r;
  r.Ref = "replica-7";
  r.Version = "1.0.13";
  r.Hostname = "host-a";
  r.Platform = "linux/amd64";
  r.StartedAt = base::ParseRFC3339("2026-12-17T12:03:07.5+02:00").value();
  return r;
}

// Bytes 0 to 31 are all different, so a swapped, dropped or repeated byte changes the base64 text
// that the heartbeat test expects.
std::array<uint8_t, 32> testKey() {
  std::array<uint8_t, 32> k{};
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(i);
  return k;
}

// GoogleTest builds a new fixture object for each test, so the service starts with no recorded
// requests and no answers left over from another test.
class ServerClient : public ::testing::Test {
 protected:
  FakeService svc;
  // An empty base means the fake service's own URL. Every call builds a separate client, so a test
  // that depends on client state or on a reused connection must keep one in a variable.
  std::shared_ptr<serverClient> client(serverTimeouts t = {}, std::string base = "") {
    return std::make_shared<serverClient>(base.empty() ? svc.URL() : base, "runner-key-1", testReplica(), 3, t);
  }
  static base::Context bg() { return base::Context::Background(); }

  // The three headers every request carries.
  static void expectAuth(const fakeservice::RecordedRequest& r) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer runner-key-1");
    EXPECT_EQ(r.Header("X-Runner-Replica"), "replica-7");
  }
};

// The answer checks how lenient decoding is: MAXCONCURRENT matches maxConcurrent without regard to
// case, the unknown key "extra" is ignored, and the text after the closing brace is not parsed.
TEST_F(ServerClient, HeartbeatSendsSortedBodyAndDecodesAnswer) {
  svc.SetHeartbeatAnswer(
      R"({"MAXCONCURRENT":4,"origin":"self_hosted","sentry":{"environment":"prod","tracesSampleRate":0.25,)"
      R"("runnerId":"r-1","runnerName":"edge","tenantId":"t-1","tenantSlug":"acme","extra":1}} trailing {garbage)");
  auto c = client();
  // This value must turn up as effectiveConcurrency in the body checked below, which shows that a
  // setting made after construction reaches the next heartbeat.
  c->setEffectiveConcurrency(5);
  auto r = c->heartbeat(bg(), testKey());
  // ASSERT rather than EXPECT, because the lines below read through r and there is no value to
  // read when the call failed.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->MaxConcurrent, 4);
  EXPECT_TRUE(r->selfHosted());
  ASSERT_TRUE(r->Sentry.has_value());
  EXPECT_EQ(r->Sentry->Environment, "prod");
  EXPECT_EQ(r->Sentry->TracesSampleRate, 0.25);
  EXPECT_EQ(r->Sentry->RunnerID, "r-1");
  EXPECT_EQ(r->Sentry->RunnerName, "edge");
  EXPECT_EQ(r->Sentry->TenantID, "t-1");
  EXPECT_EQ(r->Sentry->TenantSlug, "acme");

  auto got = svc.Requests(Route::Heartbeat);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/runner/heartbeat");
  expectAuth(got[0]);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // The whole body is compared, so the keys must come in alphabetical order with no white space.
  // The 32 key bytes become 44 base64 characters, padding included.
  EXPECT_EQ(got[0].body,
            R"({"acksDelivery":true,"effectiveConcurrency":5,"hostname":"host-a","platform":"linux/amd64",)"
            R"("publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","replicaRef":"replica-7",)"
            R"("startedAt":"2026-12-17T10:03:07Z","version":"1.0.13"})");
}

// Missing fields fall back to 0 and the empty string, and an empty origin does not count as
// self-hosted. For sentry, null means absent while an empty object means present with empty
// fields.
TEST_F(ServerClient, HeartbeatAnswerEdgeCases) {
  struct tc {
    std::string body;
    int64_t max;
    std::string origin;
    bool sentry;
  };
  for (const auto& c : std::vector<tc>{{R"({"origin":"managed"})", 0, "managed", false},
                                       {R"({"maxConcurrent":2,"sentry":null})", 2, "", false},
                                       {R"({"sentry":{}})", 0, "", true}}) {
    svc.SetHeartbeatAnswer(c.body);
    auto r = client()->heartbeat(bg(), testKey());
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->MaxConcurrent, c.max) << c.body;
    EXPECT_EQ(r->Origin, c.origin) << c.body;
    EXPECT_FALSE(r->selfHosted());
    EXPECT_EQ(r->Sentry.has_value(), c.sentry) << c.body;
  }
  // A 200 answer is not enough by itself: an empty body, text that is not JSON and a fraction
  // where an integer belongs must each give an error, not a default value.
  for (std::string bad : {"", "not json", R"({"maxConcurrent":1.5})"}) {
    svc.SetReply(Route::Heartbeat, Reply::With(200, bad));
    auto r = client()->heartbeat(bg(), testKey());
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test. The decoder's
    // own wording after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("postJSON /api/runner/heartbeat: decode response: ", 0), 0u)
        << r.error().message();
  }
}

TEST_F(ServerClient, HeartbeatConflictIsAnHttpStatusError) {
  svc.SetReply(Route::Heartbeat, Reply::With(409, "replica conflict", {{"Retry-After", "30"}}));
  auto r = client()->heartbeat(bg(), testKey());
  ASSERT_FALSE(r.ok());
  const auto* se = base::As<httpStatusError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 409);
  EXPECT_EQ(se->Path, "/api/runner/heartbeat");
  EXPECT_EQ(se->Body, "replica conflict");
  EXPECT_EQ(se->RetryAfter, "30");
  // The message is built from path, status and body. Retry-After is not part of it, so a caller
  // that needs the delay has to take it from the typed error.
  EXPECT_EQ(r.error().message(), "postJSON /api/runner/heartbeat: server returned 409: replica conflict");
  // Still recognised after callers wrap it.
  auto wrapped = base::Errorf("heartbeat: {}", r.error());
  ASSERT_NE(base::As<httpStatusError>(wrapped), nullptr);
}

// Covers both error formats, the one of the JSON posts and the one of claim. The comparison is
// exact, so 10000 bytes become 256 with no mark to show that text was cut.
TEST_F(ServerClient, ErrorBodiesAreCutTo256Bytes) {
  std::string big(10000, 'e');
  svc.SetReply(Route::Ack, Reply::With(500, big));
  auto err = client()->ackJob(bg(), "j1", "tok");
  // A base::Error tests true when it holds a failure, so here an error is required, while
  // ASSERT_FALSE on such a call elsewhere means that it succeeded.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "postJSON /api/runner/jobs/j1/ack: server returned 500: " + std::string(256, 'e'));
  svc.SetReply(Route::Claim, Reply::With(503, big));
  auto r = client()->claim(bg(), "run");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "claim: server returned 503: " + std::string(256, 'e'));
}

// Decoded answers are bounded at about 1 MiB; a claim answer, which carries a
// whole payload, at 1 GiB; answers that are not decoded are read to their end
// and dropped, so even a huge one leaves the connection reusable.
TEST_F(ServerClient, AnswerBounds) {
  auto c = client();
  // Leading white space is valid JSON, so only the size limit can make this answer fail: the value
  // starts just after the last byte that may be read.
  const std::string over = std::string(kDecodedAnswerBytes, ' ');  // white space before the value
  // Leaves 1024 bytes for the value. The 19 bytes of {"maxConcurrent":4} fit, so the answer ends
  // 1005 bytes below the limit and must decode.
  const std::string under = std::string(kDecodedAnswerBytes - 1024, ' ');

  svc.SetReply(Route::Heartbeat, Reply::With(200, under + R"({"maxConcurrent":4})"));
  auto hb = c->heartbeat(bg(), testKey());
  ASSERT_TRUE(hb.ok()) << hb.error().message();
  EXPECT_EQ(hb->MaxConcurrent, 4);
  svc.SetReply(Route::Heartbeat, Reply::With(200, over + R"({"maxConcurrent":4})"));
  hb = c->heartbeat(bg(), testKey());
  ASSERT_FALSE(hb.ok());
  EXPECT_EQ(hb.error().message().rfind("postJSON /api/runner/heartbeat: decode response: ", 0), 0u)
      << hb.error().message();

  svc.SetReply(Route::JobStatus, Reply::With(200, under + R"({"status":"running"})"));
  auto st = c->jobStatus(bg(), "j1");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*st, "running");
  svc.SetReply(Route::JobStatus, Reply::With(200, over + R"({"status":"running"})"));
  st = c->jobStatus(bg(), "j1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("job status: decode response: ", 0), 0u) << st.error().message();

  // A claim answer well over 64 MiB reaches the caller whole.
  const std::string payload(80u << 20, 'p');
  svc.QueueReply(Route::Claim, Reply::With(200, R"({"jobId":"big","claimToken":"ct","payload":")" + payload + "\"}"));
  auto job = c->claim(bg(), "run");
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->JobID, "big");
  // Comparing sizes instead of strings keeps a failure from printing 80 MiB of text.
  EXPECT_EQ((*job)->Payload.size(), payload.size());

  // 2xx answers of 80 MiB to the four undecoded requests: each is read to its
  // end, so all four go over one connection.
  fakeservice::HttpServer& srv = svc.server();
  // Taken after the calls above, so that only connections opened by the next four requests are
  // counted.
  const size_t before = srv.Connections();
  const Reply huge = Reply::With(200, std::string(80u << 20, 'x'));
  for (Route r : {Route::Ack, Route::Log, Route::Result, Route::Shutdown}) svc.SetReply(r, huge);
  EXPECT_FALSE(c->ackJob(bg(), "j1", "ct"));
  EXPECT_FALSE(c->postLog(bg(), "j1", "line\n", false, 1));
  EXPECT_FALSE(c->postResult(bg(), "j1", R"({"claimToken":"ct"})"));
  EXPECT_FALSE(c->shutdown(bg()));
  // One new connection is allowed in case the earlier one could not be kept. If each unread answer
  // cost its connection, four calls would open at least three.
  EXPECT_LE(srv.Connections(), before + 1);
}

TEST_F(ServerClient, ClaimAnswers) {
  auto c = client();
  // 204: no job, no error; the GET carries Content-Type and the lane.
  auto none = c->claim(bg(), "test");
  // The result has two layers: ok() says whether the poll worked, has_value() whether there was a
  // job. An idle poll is a success without a value.
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  auto got = svc.Requests(Route::Claim);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/runner/jobs/claim?purpose=test");
  EXPECT_EQ(got[0].body, "");
  expectAuth(got[0]);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  auto unlaned = c->Claim(bg());
  ASSERT_TRUE(unlaned.ok());
  // Without a lane the query string is left out altogether, not sent empty. Recorded requests pile
  // up within a test, so this claim is at index 1.
  EXPECT_EQ(svc.Requests(Route::Claim).at(1).target, "/api/runner/jobs/claim");

  // 200: the job, keys matched without regard to case, trailing data unread.
  svc.QueueReply(Route::Claim,
                 Reply::With(200, R"({"JOBID":"j-9","type":"quennet","purpose":"run","claimToken":"ct","payload":"cGF5",)"
                                  R"("sentryTrace":"abc-1","sentryBaggage":"b=1","other":[1]} {"x")"));
  auto job = c->claim(bg(), "run");
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(job->has_value());
  // The first star opens the result and the second the optional, which is why both were asserted
  // just before.
  const ClaimedJob& j = **job;
  EXPECT_EQ(j.JobID, "j-9");
  EXPECT_EQ(j.Type, "quennet");
  EXPECT_EQ(j.Purpose, "run");
  EXPECT_EQ(j.ClaimToken, "ct");
  EXPECT_EQ(j.Payload, "cGF5");
  EXPECT_EQ(j.SentryTrace, "abc-1");
  EXPECT_EQ(j.SentryBaggage, "b=1");

  // Other 2xx is an error; so is a 200 that does not decode.
  svc.QueueReply(Route::Claim, Reply::With(201, "created?"));
  auto e201 = c->claim(bg(), "run");
  ASSERT_FALSE(e201.ok());
  EXPECT_EQ(e201.error().message(), "claim: server returned 201: created?");
  svc.QueueReply(Route::Claim, Reply::With(200, "{"));
  auto bad = c->claim(bg(), "run");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("claim: decode response: ", 0), 0u) << bad.error().message();
}

// Claims answered 204 with a body after them (a faulty service): every poll
// still reads its own answer, and so does the next call of another kind.
TEST_F(ServerClient, StrayBodyAfterNoJobDoesNotSpoilTheNextCall) {
  // One client for the whole test, because the stray bytes matter only when a later call could
  // reuse the connection they arrive on.
  auto c = client();
  Reply noJob = Reply::With(204);
  // A 204 has no body in HTTP, so these two bytes follow a finished answer. A client that went on
  // using the connection could take them for the start of its next answer.
  noJob.stray = "{}";
  for (size_t i = 1; i <= 3; i++) {
    svc.QueueReply(Route::Claim, noJob);
    auto none = c->claim(bg(), "run");
    ASSERT_TRUE(none.ok()) << i << ": " << none.error().message();
    EXPECT_FALSE(none->has_value());
    // Waits until the service has sent the stray bytes of this round. Otherwise the next claim
    // could start before them and pass without meeting the case. The count runs over the whole
    // test, hence i from 1 to 3 here and 4 further down.
    ASSERT_TRUE(svc.server().WaitForStrayBytes(i, 5s));
  }
  svc.QueueReply(Route::Claim, Reply::With(500, "boom"));
  auto failed = c->claim(bg(), "run");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "claim: server returned 500: boom");
  svc.QueueReply(Route::Claim, noJob);
  ASSERT_TRUE(c->claim(bg(), "run").ok());
  ASSERT_TRUE(svc.server().WaitForStrayBytes(4, 5s));
  svc.SetJobStatus("j1", "running");
  auto st = c->jobStatus(bg(), "j1");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*st, "running");
}

TEST_F(ServerClient, ClaimedJobEncodesKeysInOrder) {
  // The values are positional. The sixth, SentryTrace, is empty and its key is left out, while the
  // seventh still appears. The keys follow the field order here, not the alphabet as in the
  // heartbeat body.
  ClaimedJob j{"j1", "t", "test", "ct", "cA==", "", "bg"};
  EXPECT_EQ(EncodeClaimedJob(j),
            R"({"jobId":"j1","type":"t","purpose":"test","claimToken":"ct","payload":"cA==","sentryBaggage":"bg"})");
}

TEST_F(ServerClient, JobStatus) {
  svc.SetJobStatus("j 1", "cancelled");
  auto st = client()->jobStatus(bg(), "j 1");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*st, "cancelled");
  auto got = svc.Requests(Route::JobStatus);
  ASSERT_EQ(got.size(), 1u);
  // The space in the job ID has to be sent as %20, since a raw space would end the target in the
  // request line.
  EXPECT_EQ(got[0].target, "/api/runner/jobs/j%201/status");
  EXPECT_EQ(got[0].method, "GET");
  expectAuth(got[0]);
  // Unlike the claim request, which is also a GET, the status request carries no Content-Type.
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));

  svc.SetReply(Route::JobStatus, Reply::With(404, "no such job"));
  auto e = client()->jobStatus(bg(), "j2");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "job status: server returned 404: no such job");
  svc.SetReply(Route::JobStatus, Reply::With(204));
  // A status answer must have a body to decode, so 204 is an error here although claim accepts it.
  // The text ends in a space because the body after it is empty.
  EXPECT_EQ(client()->jobStatus(bg(), "j2").error().message(), "job status: server returned 204: ");
}

TEST_F(ServerClient, PostBodies) {
  auto c = client();
  ASSERT_FALSE(c->ackJob(bg(), "j1", "tok<&>"));
  // The bytes ff and fe can never occur in UTF-8, and each becomes its own replacement character.
  // The last two arguments become "replace" and "seq" in the body.
  ASSERT_FALSE(c->postLog(bg(), "j1", std::string("line \xff\xfe end\n"), true, 42));
  ASSERT_FALSE(c->postResult(bg(), "j1", R"({"claimToken":"tok","status":"succeeded"})"));
  ASSERT_FALSE(c->shutdown(bg()));

  auto ack = svc.Requests(Route::Ack);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].target, "/api/runner/jobs/j1/ack");
  EXPECT_EQ(ack[0].body, R"({"claimToken":"tok\u003c\u0026\u003e"})");
  auto log = svc.Requests(Route::Log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/runner/jobs/j1/log");
  // Invalid bytes reach the service as U+FFFD (escaped, as Go's encoder writes them).
  EXPECT_EQ(log[0].body, R"({"chunk":"line \ufffd\ufffd end\n","replace":true,"seq":42})");
  auto res = svc.Requests(Route::Result);
  ASSERT_EQ(res.size(), 1u);
  // postResult sends the caller's JSON text as it stands, so the caller is responsible for its
  // encoding.
  EXPECT_EQ(res[0].body, R"({"claimToken":"tok","status":"succeeded"})");
  auto sd = svc.Requests(Route::Shutdown);
  ASSERT_EQ(sd.size(), 1u);
  EXPECT_EQ(sd[0].target, "/api/runner/shutdown");
  EXPECT_EQ(sd[0].body, R"({"replicaRef":"replica-7"})");
  for (const auto& r : svc.Requests()) {
    EXPECT_EQ(r.method, r.route == static_cast<int>(Route::Claim) ? "GET" : "POST");
    expectAuth(r);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(ServerClient, JobIdIsOnePathSegment) {
  auto c = client();
  // Pasted in raw, these IDs would change the request: dot segments climb out of the jobs path, a
  // slash adds a segment, and ? and # end the path.
  for (std::string id : {"../../shutdown", "..", ".", "a/b?c#d"}) {
    // Clears the previous round's request, so that the size check below counts this post alone.
    svc.ClearRequests();
    ASSERT_FALSE(c->postResult(bg(), id, "{}")) << id;
    auto got = svc.Requests();
    ASSERT_EQ(got.size(), 1u) << id;
    // The service must both route the request as a result post and decode the segment back to the
    // original ID.
    EXPECT_EQ(got[0].route, static_cast<int>(Route::Result)) << got[0].target;
    EXPECT_EQ(got[0].jobID, id);
  }
  // Escaping the slash alone would not do for an ID such as "..", because path clean-up acts on
  // plain dot segments. So the dots are encoded too.
  EXPECT_EQ(serverClient::jobPath("../../shutdown"), "/api/runner/jobs/%2E%2E%2F%2E%2E%2Fshutdown");
  // The lane is a query value.
  ASSERT_TRUE(c->claim(bg(), "run&purpose=test").ok());
  auto claims = svc.Requests(Route::Claim);
  EXPECT_EQ(claims.back().QueryParam("purpose"), "run&purpose=test");
}

TEST_F(ServerClient, PostJSONErrorsKeepRetryAfterAndDecode) {
  svc.QueueReply(Route::Other, Reply::With(429, "slow down", {{"Retry-After", "12"}}));
  auto c = client();
  auto err = c->postJSON(bg(), "/api/runner/hooks/authorize", R"({"slug":"x"})");
  ASSERT_TRUE(err);
  const auto* se = base::As<httpStatusError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 429);
  EXPECT_EQ(se->RetryAfter, "12");
  EXPECT_EQ(se->Path, "/api/runner/hooks/authorize");
  EXPECT_EQ(err.message(), "postJSON /api/runner/hooks/authorize: server returned 429: slow down");

  svc.QueueReply(Route::Other, Reply::With(200, R"({"JobId":"j5"})"));
  ClaimedJob out;
  // The decoder gets the parsed value and fills out by reference. It also shows that JobId is
  // accepted for jobId.
  ASSERT_FALSE(c->postJSON(bg(), "/api/runner/hooks/authorize", "{}",
                           [&](const base::json::Value& v) { return DecodeClaimedJob(v, out); }));
  EXPECT_EQ(out.JobID, "j5");
  // Without a decoder the 2xx body is not looked at.
  svc.QueueReply(Route::Other, Reply::With(202, "not json"));
  EXPECT_FALSE(c->postJSON(bg(), "/x", "{}"));
}

TEST_F(ServerClient, TransportFailuresAndTimeLimits) {
  serverTimeouts t;
  // Short limits for claim and ack keep the two hanging calls below to about 200 ms together.
  t.claim = 100ms;
  t.ack = 100ms;
  auto c = client(t);
  Reply hang;
  hang.hang = true;
  svc.SetReply(Route::Claim, hang);
  svc.SetReply(Route::Ack, hang);
  auto start = base::Clock::now();
  auto r = c->claim(bg(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().message();
  // The text names the operation, the method, the quoted URL and the cause. The cause can also be
  // tested with base::Is, so callers need not parse the text.
  EXPECT_EQ(r.error().message(), "claim: Get \"" + svc.URL() + "/api/runner/jobs/claim\": context deadline exceeded");
  auto err = c->ackJob(bg(), "j1", "tok");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "postJSON /api/runner/jobs/j1/ack: Post \"" + svc.URL() +
                               "/api/runner/jobs/j1/ack\": context deadline exceeded");
  // Two limits of 100 ms should take about 0.2 s. The bound of 2 s leaves room for a slow machine.
  EXPECT_LT(base::Clock::now() - start, 2s);

  // A slow answer (delayed past the heartbeat limit) ends at the limit.
  t.heartbeat = 100ms;
  Reply slow = Reply::With(200, "{}");
  slow.delay = 5s;
  svc.QueueReply(Route::Heartbeat, slow);
  // A new client is needed: c was built before t.heartbeat changed, and client() takes the limits
  // by value.
  auto hb = client(t)->heartbeat(bg(), testKey());
  ASSERT_FALSE(hb.ok());
  EXPECT_TRUE(base::Is(hb.error(), base::DeadlineExceeded)) << hb.error().message();

  // A caller's shorter deadline wins over the client's own limit.
  auto [ctx, cancel] = base::WithTimeout(bg(), 50ms);
  auto s2 = base::Clock::now();
  // The claim route still hangs from above and this client has its default limits, so the 50 ms of
  // ctx must end the call.
  EXPECT_FALSE(client()->claim(ctx, "run").ok());
  EXPECT_LT(base::Clock::now() - s2, 1s);

  // A cancelled context and a dropped connection are transport failures.
  auto [cctx, ccancel] = base::WithCancel(bg());
  ccancel();
  // The context is cancelled before the call starts. The cause reads "context canceled", which
  // tells it apart from a limit that ran out.
  EXPECT_EQ(c->shutdown(cctx).message(),
            "postJSON /api/runner/shutdown: Post \"" + svc.URL() + "/api/runner/shutdown\": context canceled");
  Reply drop;
  drop.drop = true;
  svc.QueueReply(Route::JobStatus, drop);
  auto st = c->jobStatus(bg(), "j1");
  ASSERT_FALSE(st.ok());
  // The service drops the connection without an answer, which is reported as EOF in the same
  // format as the other transport errors.
  EXPECT_EQ(st.error().message(), "job status: Get \"" + svc.URL() + "/api/runner/jobs/j1/status\": EOF");
}

TEST_F(ServerClient, BaseURLWithTrailingSlashGivesDoubleSlash) {
  // Base URL and path are simply joined, so a slash at the end of the base is kept. The outcome of
  // the call is ignored because only the recorded target matters.
  auto c = client({}, svc.URL() + "/");
  (void)c->shutdown(bg());
  auto got = svc.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "//api/runner/shutdown");
}

TEST_F(ServerClient, SentryTunnelForwardsEnvelope) {
  // An error status from the relay is not turned into an error, unlike in postJSON. The tracker
  // has to see the 429 and its rate limit header.
  svc.SetReply(Route::SentryEnvelope, Reply::With(429, "rate limited", {{"X-Sentry-Rate-Limits", "60::organization"}}));
  sentryTunnel tunnel(client());
  httpclient::Request req;
  req.method = "POST";
  // Names under .invalid never resolve, so the call can succeed only if the tunnel replaces this
  // address with the service's own.
  req.url = "https://o1.ingest.invalid/api/42/envelope/?sentry_key=abc";
  req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                 {"X-Sentry-Auth", "Sentry sentry_key=abc, sentry_version=7"},
                 {"User-Agent", "tracker/1"}};
  req.body = "{\"event_id\":\"1\"}\n{\"type\":\"event\"}\n{}";
  auto r = tunnel.RoundTrip(bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 429);  // passed back unchanged
  EXPECT_EQ(r->body, "rate limited");
  EXPECT_EQ(r->Header("X-Sentry-Rate-Limits"), "60::organization");
  auto got = svc.Requests(Route::SentryEnvelope);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/runner/sentry-envelope");
  EXPECT_EQ(got[0].method, "POST");
  expectAuth(got[0]);
  // The tracker's own credentials are dropped and the runner's bearer token takes their place,
  // while Content-Type and User-Agent pass through.
  EXPECT_FALSE(got[0].HasHeader("X-Sentry-Auth"));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(got[0].Header("User-Agent"), "tracker/1");
  // Host must name the service that is really contacted, not the host in req.url.
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(svc.Port()));
  EXPECT_EQ(got[0].body, req.body);
}

TEST_F(ServerClient, TunnelAsTrackerRoundTripper) {
  svc.SetReply(Route::SentryEnvelope, Reply::With(200, "{}", {{"X-Sentry-Rate-Limits", "1::x"}}));
  // Wraps the tunnel as a callable that takes the tracker's own request type, so the header rules
  // of the tunnel must hold through this wrapper as well.
  auto rt = tunnelRoundTripper(std::make_shared<sentryTunnel>(client()));
  logging::sentry::HTTPRequest req;
  req.url = "https://key@o1.ingest.invalid/api/1/envelope/";
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", "Sentry sentry_key=key"}};
  req.body = "envelope";
  auto r = rt(bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto got = svc.Requests(Route::SentryEnvelope);
  ASSERT_EQ(got.size(), 1u);
  expectAuth(got[0]);
  EXPECT_FALSE(got[0].HasHeader("X-Sentry-Auth"));
  EXPECT_EQ(got[0].body, "envelope");
}

TEST_F(ServerClient, FakeServiceSealsJobsToTheRunnersKey) {
  auto c = client();
  // The heartbeat has to come first, since it brings the service the public key to which job
  // payloads are sealed.
  ASSERT_TRUE(c->heartbeat(bg(), testKey()).ok());
  ASSERT_TRUE(svc.RunnerPublicKey().has_value());
  EXPECT_EQ(*svc.RunnerPublicKey(), testKey());
  fakeservice::FakeJob fj;
  fj.JobID = "j1";
  fj.Type = "quennet";
  fj.Plaintext = "secret payload";
  fj.Lane = "run";
  svc.AddJob(fj);
  // The job waits in lane "run", so a claim for "test" must find nothing and must leave the job
  // for the next claim.
  auto none = c->claim(bg(), "test");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto job = c->claim(bg(), "run");
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->JobID, "j1");
  EXPECT_FALSE((*job)->ClaimToken.empty());
  // The payload is a sealed box: 48 bytes of overhead, base64.
  EXPECT_EQ((*job)->Payload.size(), ((14 + 48 + 2) / 3) * 4);
}

}  // namespace
}  // namespace wendrel::runner
