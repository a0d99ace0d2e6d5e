#include "logging/sentry.h"

#include <gtest/gtest.h>

#include "logging/sentry_client.h"
#include "logging/sentry_stack.h"
#include "logging/sentry_testing.h"
#include "logging/sentry_tracing.h"

namespace wendrel::logging::sentry {
namespace {

using testing::LoopbackTracker;
using testing::ParseEnvelope;

TEST(Dsn, Parse) {
  auto d = Dsn::Parse("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->scheme, "https");
  EXPECT_EQ(d->public_key, "abc123");
  EXPECT_EQ(d->host, "o1.ingest.example.com");
  EXPECT_EQ(d->project_id, "42");
  EXPECT_EQ(d->EnvelopeURL(), "https://o1.ingest.example.com/api/42/envelope/");
  EXPECT_EQ(d->String(), "https://abc123@o1.ingest.example.com/42");
  EXPECT_EQ(d->AuthHeader(), "Sentry sentry_version=7, sentry_key=abc123");

  // The last path segment is the project and what precedes it is a prefix: "/sub/path/7" gives
  // "/sub/path/api/7/envelope/". The secret key comes back in String() but stays out of the
  // envelope URL.
  auto p = Dsn::Parse("http://k:s@127.0.0.1:9000/sub/path/7");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->port, 9000);
  EXPECT_EQ(p->secret_key, "s");
  EXPECT_EQ(p->EnvelopeURL(), "http://127.0.0.1:9000/sub/path/api/7/envelope/");
  EXPECT_EQ(p->String(), "http://k:s@127.0.0.1:9000/sub/path/7");

  // The brackets must survive into the URL, or the colons of the IPv6 address would run into the
  // one before the port.
  auto v6 = Dsn::Parse("http://k@[::1]:9000/7");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->EnvelopeURL(), "http://[::1]:9000/api/7/envelope/");

  // Each entry breaks one rule, such as a missing key, host or project, a port above 65535 or not
  // numeric, a non-numeric project, or white space inside a part.
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1",
                          "https://k@h/", "https://k@h:99999/1", "https://k@h:x/1", "https://k@h/abc",
                          "https://k:s3 cret@h/1", "https://k@h\t/1"}) {
    auto r = Dsn::Parse(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("dsn: ", 0), 0u) << r.error().message();
      // "cret" is the tail of the secret in "k:s3 cret@h"; an error text may end up in a log, so
      // it must not quote the key.
      EXPECT_EQ(r.error().message().find("cret"), std::string::npos) << r.error().message();
    }
  }
}

TEST(Envelope, ItemLengthsAreBytes) {
  Envelope env;
  env.event_id = "0123456789abcdef0123456789abcdef";
  env.sent_at = "2026-12-17T10:00:00Z";
  env.sdk = {"n", "1"};
  // The accented letter takes two bytes in UTF-8, so this payload is 26 bytes but 25 characters. A
  // length of 25 would make ParseEnvelope stop before the closing brace, find no newline there and
  // throw.
  env.items.push_back({"event", "", 0, "{\"message\":\"h\xc3\xa9llo\\nline\"}"});
  env.items.push_back({"log", "application/vnd.sentry.items.log+json", 1, "{\"items\":[]}"});
  auto p = ParseEnvelope(Serialize(env));
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].header["length"], env.items[0].payload.size());
  EXPECT_EQ(p.items[0].payload["message"], "h\xc3\xa9llo\nline");
  EXPECT_EQ(p.items[1].header["item_count"], 1);
  EXPECT_EQ(p.items[1].header["content_type"], "application/vnd.sentry.items.log+json");
}

// A client sending to a loopback tracker, as the tunnel does.
class LoopbackClient : public ::testing::Test {
 protected:
  // The server member is constructed, and its port bound, before this runs, so the DSN can name
  // the real port. Sampling at 1.0 makes the transaction test deterministic, and attach_stacktrace
  // is what the message test relies on.
  void SetUp() override {
    ClientOptions o;
    o.dsn = "http://pubkey@127.0.0.1:" + std::to_string(srv.port()) + "/1";
    o.environment = "test";
    o.release = "1.0.13";
    o.attach_stacktrace = true;
    o.enable_tracing = true;
    o.traces_sample_rate = 1.0;
    o.tags["component"] = "wendrel";
    o.http_transport = srv.RoundTripper();
    auto c = Client::New(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
    hub = std::make_shared<Hub>(client, nullptr);
  }
  // Runs even when an assertion in SetUp failed, in which case the client is still null.
  void TearDown() override {
    if (client) client->Close();
  }

  // The one envelope of the request number `i`, checked for the transport's headers.
  testing::ParsedEnvelope envelope(size_t i) {
    auto all = srv.All();
    // ASSERT_ macros need a function returning void, so this one uses EXPECT_ throughout. On a
    // missing request, at() below throws and fails the test instead of reading past the end.
    EXPECT_LT(i, all.size());
    const auto& r = all.at(i);
    EXPECT_EQ(r.path, "/api/1/envelope/");
    EXPECT_EQ(r.headers.count("Content-Type") ? r.headers.at("Content-Type") : "",
              "application/x-sentry-envelope");
    std::string auth = r.headers.count("X-Sentry-Auth") ? r.headers.at("X-Sentry-Auth") : "";
    EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos) << auth;
    EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
    auto env = ParseEnvelope(r.body);
    EXPECT_TRUE(env.header.contains("sent_at"));
    EXPECT_EQ(env.header["dsn"], "http://pubkey@127.0.0.1:" + std::to_string(srv.port()) + "/1");
    EXPECT_EQ(env.header["sdk"]["name"], ClientSdk().name);
    return env;
  }

  // Declared first, so it is destroyed last: the server still listens while the hub and the client
  // go away.
  LoopbackTracker srv;
  std::shared_ptr<Client> client;
  std::shared_ptr<Hub> hub;
};

// Kept out of line so that it has a stack frame of its own, which ExceptionStackIsTheThrowSite
// looks up by name.
[[gnu::noinline]] void throwingHelper() {
  Panic("deep");
  asm volatile("");
}

TEST_F(LoopbackClient, ExceptionEvent) {
  base::Error inner = base::New("connection refused");
  // The wrapped error stays reachable as a cause, so one capture yields two exception values, the
  // innermost cause first and the outer error, with the stack, last.
  std::string id = hub->CaptureException(base::Errorf("claim: {}", inner));
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(srv.WaitCount(1));
  auto env = envelope(0);
  EXPECT_EQ(env.header["event_id"], id);
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].header["type"], "event");
  const auto& ev = env.items[0].payload;
  EXPECT_EQ(ev["event_id"], id);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["release"], "1.0.13");
  EXPECT_EQ(ev["environment"], "test");
  EXPECT_EQ(ev["tags"]["component"], "wendrel");
  const auto& values = ev["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "connection refused");
  EXPECT_EQ(values[1]["value"], "claim: connection refused");
  ASSERT_TRUE(values[1].contains("stacktrace"));
  EXPECT_FALSE(values[1]["stacktrace"]["frames"].empty());
  EXPECT_EQ(env.header["trace"]["public_key"], "pubkey");
  // No transaction was started here; the event still gets a trace id, and the envelope header must
  // carry the same one.
  EXPECT_EQ(ev["contexts"]["trace"]["trace_id"], env.header["trace"]["trace_id"]);
}

// A message has no exception to hang a stack on, so the frames are expected under "threads".
TEST_F(LoopbackClient, MessageEventCarriesStack) {
  std::string id = hub->CaptureMessage("hello");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(srv.WaitCount(1));
  auto env = envelope(0);
  const auto& ev = env.items[0].payload;
  EXPECT_EQ(ev["message"], "hello");
  EXPECT_EQ(ev["level"], "info");
  ASSERT_TRUE(ev.contains("threads"));
  const auto& frames = ev["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  bool sawTest = false;
  // Any frame may match, because the number of client frames around the test body depends on how
  // the build inlines them.
  for (const auto& f : frames)
    if (f.value("function", "").find("MessageEventCarriesStack") != std::string::npos) sawTest = true;
  EXPECT_TRUE(sawTest) << frames.dump();
}

TEST_F(LoopbackClient, ExceptionStackIsTheThrowSite) {
  std::exception_ptr ep;
  try {
    // The vector is empty, so at(3) throws from inside the standard library, and only the
    // interposed throw hook can have recorded that stack.
    std::vector<int> v;
    (void)v.at(3);
  } catch (...) {
    ep = std::current_exception();
  }
  // Must run on the throwing thread and soon after the throw: the records are thread-local and a
  // ring of four, so four later throws would overwrite this one.
  Event e = client->EventFromException(ep, Level::Fatal);
  ASSERT_EQ(e.exceptions.size(), 1u);
  EXPECT_EQ(e.exceptions[0].type, "std::out_of_range");
  bool sawThrowSite = false;
  for (const auto& f : e.exceptions[0].stacktrace.frames)
    if (f.function.find("ExceptionStackIsTheThrowSite") != std::string::npos) sawThrowSite = true;
  EXPECT_TRUE(sawThrowSite);

  // Own panics carry their stack in the exception, also across threads.
  std::exception_ptr p;
  try {
    throwingHelper();
  } catch (...) {
    p = std::current_exception();
  }
  RawStack other;
  // A new thread starts with an empty ring, so a non-empty result can only come from the stack
  // stored in the PanicError. The join makes it safe to read the result afterwards.
  std::thread([&] { other = ThrowStack(p); }).join();
  ASSERT_FALSE(other.empty());
  EXPECT_NE(StackText(other).find("throwingHelper"), std::string::npos) << StackText(other);
}

TEST_F(LoopbackClient, TransactionWithChildSpan) {
  auto ctx = SetHubOnContext(base::Context::Background(), hub);
  auto [tctx, tx] = StartTransaction(ctx, "runner job quennet_task", {.op = "runner.job", .source = "task"});
  ASSERT_TRUE(tx->Sampled());
  tx->SetTag("job.id", "j1");
  // Started from the transaction's context, not the outer one; that is how the span finds its
  // parent.
  auto [sctx, child] = StartSpan(tctx, "db.query", "select 1");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->TraceID(), tx->TraceID());
  // An error captured meanwhile belongs to the transaction's trace.
  hub->CaptureMessage("inside");
  child->Finish();
  tx->SetStatus(SpanStatus::InternalError);
  tx->Finish();
  tx->Finish();  // once only
  // WaitCount only proves that at least two requests came. The flush then lets anything still
  // queued arrive, so the exact count shows that neither the second Finish nor the child span sent
  // an envelope of its own.
  ASSERT_TRUE(srv.WaitCount(2));
  ASSERT_TRUE(client->Flush(std::chrono::seconds(2)));
  ASSERT_EQ(srv.All().size(), 2u);

  // The message was captured before the transaction finished, so it is the first request.
  auto msg = envelope(0);
  EXPECT_EQ(msg.items[0].payload["contexts"]["trace"]["trace_id"], tx->TraceID());
  EXPECT_EQ(msg.items[0].payload["transaction"], "runner job quennet_task");

  auto env = envelope(1);
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].header["type"], "transaction");
  const auto& t = env.items[0].payload;
  EXPECT_EQ(t["type"], "transaction");
  EXPECT_EQ(t["transaction"], "runner job quennet_task");
  EXPECT_EQ(t["transaction_info"]["source"], "task");
  EXPECT_EQ(t["contexts"]["trace"]["op"], "runner.job");
  EXPECT_EQ(t["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], tx->TraceID());
  EXPECT_EQ(t["tags"]["job.id"], "j1");
  ASSERT_EQ(t["spans"].size(), 1u);
  EXPECT_EQ(t["spans"][0]["op"], "db.query");
  EXPECT_EQ(t["spans"][0]["parent_span_id"], tx->SpanID());
  // Equal times are allowed, since a short transaction may start and end on the same clock
  // reading.
  EXPECT_LE(t["start_timestamp"].get<double>(), t["timestamp"].get<double>());
  EXPECT_EQ(env.header["trace"]["trace_id"], tx->TraceID());
  EXPECT_EQ(env.header["trace"]["transaction"], "runner job quennet_task");
  EXPECT_EQ(env.header["trace"]["sampled"], "true");
  // The hub lets go of the finished transaction.
  EXPECT_EQ(hub->scope()->GetSpan(), nullptr);
}

TEST_F(LoopbackClient, LogBatch) {
  for (int i = 0; i < 3; ++i) {
    LogEntry l;
    l.level = "warn";
    l.severity_number = 13;
    l.body = "line " + std::to_string(i);
    l.attributes = {{"n", i}, {"ok", true}, {"ratio", 0.5}, {"s", "x"}};
    client->CaptureLog(l, hub->scope().get());
  }
  // Pushes out the buffered lines, which are expected together as one item with a count of 3.
  ASSERT_TRUE(client->Flush(std::chrono::seconds(2)));
  ASSERT_TRUE(srv.WaitCount(1));
  auto env = envelope(0);
  // A batch of logs belongs to no single event, so its header has no event id.
  EXPECT_FALSE(env.header.contains("event_id"));
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].header["type"], "log");
  EXPECT_EQ(env.items[0].header["item_count"], 3);
  EXPECT_EQ(env.items[0].header["content_type"], "application/vnd.sentry.items.log+json");
  const auto& items = env.items[0].payload["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["body"], "line 1");
  EXPECT_EQ(items[1]["level"], "warn");
  EXPECT_EQ(items[1]["severity_number"], 13);
  // The lines were logged outside any span, yet each still needs a full trace id, here taken with
  // the hub's scope at hand.
  EXPECT_EQ(items[1]["trace_id"].get<std::string>().size(), 32u);
  // Attributes travel as value and type pairs; index 1 is the second line, logged with n = 1.
  EXPECT_EQ(items[1]["attributes"]["n"]["value"], 1);
  EXPECT_EQ(items[1]["attributes"]["n"]["type"], "integer");
  EXPECT_EQ(items[1]["attributes"]["ok"]["type"], "boolean");
  EXPECT_EQ(items[1]["attributes"]["ratio"]["type"], "double");
  EXPECT_EQ(items[1]["attributes"]["s"]["type"], "string");
  EXPECT_EQ(items[1]["attributes"]["sentry.release"]["value"], "1.0.13");
  EXPECT_EQ(items[1]["attributes"]["sentry.environment"]["value"], "test");
}

TEST(Tracing, ContinuesIncomingTrace) {
  // The round-tripper keeps a pointer to the recorder, so the recorder is declared before the
  // client and outlives it.
  testing::Recorder rec;
  ClientOptions o;
  o.dsn = "https://runner@sentry.invalid/1";
  o.enable_tracing = true;
  o.traces_sample_rate = 1.0;
  o.http_transport = rec.RoundTripper();
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto hub = std::make_shared<Hub>(*c, nullptr);
  auto ctx = SetHubOnContext(base::Context::Background(), hub);
  const std::string trace = "0123456789abcdef0123456789abcdef";
  const std::string parent = "0123456789abcdef";

  // Not sampled upstream: the sampler's rate of 1 does not override it.
  auto [c1, t1] = StartTransaction(ctx, "a", {.sentry_trace = trace + "-" + parent + "-0"});
  EXPECT_EQ(t1->TraceID(), trace);
  EXPECT_EQ(t1->ParentSpanID(), parent);
  EXPECT_FALSE(t1->Sampled());
  // The outgoing header names this transaction's own span, which becomes the parent downstream,
  // and passes on the "0" decision.
  EXPECT_EQ(t1->ToSentryTrace(), trace + "-" + t1->SpanID() + "-0");
  t1->Finish();

  // Sampled upstream, with a frozen sampling context and third-party baggage.
  auto [c2, t2] = StartTransaction(
      ctx, "b",
      {.sentry_trace = trace + "-" + parent + "-1",
       .baggage = "other=1, sentry-trace_id=" + trace + ",sentry-public_key=svc,sentry-sample_rate=0.25"});
  EXPECT_TRUE(t2->Sampled());
  // The incoming sampling context is passed on unchanged: the rate stays 0.25 although this client
  // samples at 1.0. Foreign entries follow the tracker's own, with the space after the comma gone.
  EXPECT_EQ(t2->ToBaggage(), "sentry-trace_id=" + trace + ",sentry-public_key=svc,sentry-sample_rate=0.25,other=1");
  t2->Finish();

  // A malformed header starts a new trace.
  auto [c3, t3] = StartTransaction(ctx, "c", {.sentry_trace = "xyz-1"});
  EXPECT_NE(t3->TraceID(), trace);
  EXPECT_TRUE(t3->ParentSpanID().empty());
  t3->Finish();

  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(2)));
  auto txs = rec.Items("transaction");
  ASSERT_EQ(txs.size(), 2u);  // the unsampled one is not sent
  EXPECT_EQ(txs[0].payload["transaction"], "b");
  auto all = rec.All();
  // Index 0 is "b", whose header repeats the key "svc" from the baggage and not "runner" from this
  // client's DSN.
  EXPECT_EQ(all[0].env.header["trace"]["public_key"], "svc");
  (*c)->Close();
}

TEST(Transport, HeadersAndRateLimits) {
  testing::Recorder rec;
  HTTPTransportOptions o;
  o.round_tripper = rec.RoundTripper();
  o.dsn = *Dsn::Parse("https://k@tracker.invalid/5");
  o.sdk = {"s", "1"};
  HTTPTransport t(o);
  Event e;
  e.event_id = std::string(32, 'a');
  // Limits the error category for 60 seconds; the recorder still records the request that it
  // answers this way.
  rec.SetAnswer(429, {{"X-Sentry-Rate-Limits", "60:error:key"}});
  t.SendEnvelope(EventEnvelope(e, o.dsn, o.sdk, {}));
  // The limit is known only once the answer has been handled; without this flush the second error
  // could go out before it.
  ASSERT_TRUE(t.Flush(std::chrono::seconds(2)));
  // Errors are now limited; transactions are not.
  t.SendEnvelope(EventEnvelope(e, o.dsn, o.sdk, {}));
  Event tx = e;
  tx.type = "transaction";
  t.SendEnvelope(EventEnvelope(tx, o.dsn, o.sdk, {}));
  ASSERT_TRUE(t.Flush(std::chrono::seconds(2)));
  auto all = rec.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].req.url, "https://tracker.invalid/api/5/envelope/");
  EXPECT_EQ(all[0].req.method, "POST");
  EXPECT_EQ(all[1].env.items[0].header["type"], "transaction");
  // Counts only the second error, held back by the limit; the first one was sent, though answered
  // with 429.
  EXPECT_EQ(t.stats().dropped, 1u);
}

TEST(Logs, SentAfterTheIntervalOrWhenTheBatchIsFull) {
  testing::Recorder rec;
  ClientOptions o;
  o.dsn = "https://runner@sentry.invalid/1";
  o.http_transport = rec.RoundTripper();
  o.log_batch_size = 3;
  o.log_flush_interval = std::chrono::milliseconds(50);
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  LogEntry l;
  l.level = "error";
  l.body = "alone";
  (*c)->CaptureLog(l, nullptr);
  // No flush: the interval sends it.
  ASSERT_TRUE(rec.WaitFor([](const auto& got) { return got.size() == 1; }));
  // With batches of at most three, seven lines may go as 3, 3 and 1, but the 50 ms interval can
  // cut a batch earlier. So only the upper bound and the total, 1 + 7 = 8, are checked.
  for (int i = 0; i < 7; ++i) (*c)->CaptureLog(l, nullptr);
  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(2)));
  size_t entries = 0;
  for (const auto& it : rec.Items("log")) {
    EXPECT_LE(it.header["item_count"].get<int>(), 3);
    entries += it.payload["items"].size();
  }
  EXPECT_EQ(entries, 8u);
  (*c)->Close();
}

TEST(Transport, BoundedQueueAndCloseWhileHanging) {
  testing::Recorder rec;
  // Set before the transport exists, so its first round-trip already blocks until its context
  // ends.
  rec.SetHang(true);
  HTTPTransportOptions o;
  o.round_tripper = rec.RoundTripper();
  o.dsn = *Dsn::Parse("https://k@tracker.invalid/5");
  o.queue_size = 2;
  auto t = std::make_unique<HTTPTransport>(o);
  Event e;
  e.event_id = std::string(32, 'b');
  // One envelope is taken by the (hanging) sender at most; two wait; the rest are dropped.
  for (int i = 0; i < 6; ++i) t->SendEnvelope(EventEnvelope(e, o.dsn, o.sdk, {}));
  // Six sent, less one in flight and two queued, leaves three dropped; it is four when the sender
  // has not yet taken one, hence the lower bound.
  EXPECT_GE(t->stats().dropped, 3u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t->Flush(std::chrono::milliseconds(100)));
  auto flushed = std::chrono::steady_clock::now() - start;
  // Flush has to use up its 100 ms before it gives up; the bound of 90 leaves room for timer
  // inaccuracy.
  EXPECT_GE(flushed, std::chrono::milliseconds(90));
  EXPECT_LT(flushed, std::chrono::seconds(2));
  // Closing cancels the hanging round-trip instead of waiting for its timeout.
  start = std::chrono::steady_clock::now();
  // Destroying the transport must end the request's context, which wakes the hanging recorder. The
  // recorder was declared first, so it is still alive at that point.
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace wendrel::logging::sentry
