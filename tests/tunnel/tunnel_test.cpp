// The error tracker's envelopes as they reach the service: the process bound
// to the tracker the way the runner binds it (placeholder DSN, the service
// client's tunnel as HTTP transport), the envelopes read back from the fake
// service with a parser of their own (logging/sentry_testing.h), and the
// tunnel's requests checked for the runner's credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "logging/bind.h"
#include "logging/log.h"
#include "logging/sentry_client.h"
#include "logging/sentry_testing.h"
#include "logging/sentry_tracing.h"
#include "runner/serverclient.h"
#include "tests/fakeservice/fakeservice.h"
#include "version/version.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::RecordedRequest;
using fakeservice::Route;
using logging::testing::ParsedEnvelope;
using logging::testing::ParseEnvelope;

// The same form of DSN the runner binds with: its host never resolves, so
// nothing can leave but through the tunnel.
constexpr const char* kDSN = "https://runner@wendrel-runner.invalid/1";
constexpr const char* kAPIKey = "runner-key-1";
constexpr const char* kReplica = "replica-7";

// What the tracker client handed to its round-tripper, before the tunnel.
struct ClientRequest {
  logging::sentry::HTTPRequest req;
};

// The process binds once, so every test shares one fake service and one
// binding; each test starts from an empty request record.
class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (svc != nullptr) return;  // bound already (repeated runs)
    logging::Setup("json", "error");  // keeps the warnings of the log test off stdout
    svc = new FakeService();
    runner::ReplicaInfo replica;
    replica.Ref = kReplica;
    replica.Version = version::Version();
    replica.Platform = "linux/amd64";
    auto client = std::make_shared<runner::serverClient>(svc->URL(), kAPIKey, replica);
    auto tunnel = runner::tunnelRoundTripper(std::make_shared<runner::sentryTunnel>(client));

    logging::SentryConfig c;
    c.DSN = kDSN;
    c.Environment = "staging";
    c.Component = "wendrel";
    c.TracesSampleRate = 1.0;
    c.MinLogLevel = logging::kWarn;
    // The tunnel, with a look at what the tracker client gave it.
    c.HTTPTransport = [tunnel](const base::Context& ctx, const logging::sentry::HTTPRequest& req) {
      {
        std::lock_guard<std::mutex> l(mu);
        given->push_back({req});
      }
      return tunnel(ctx, req);
    };
    auto [flush, err] = logging::BindSentry(std::move(c));
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(logging::SentryBound());
  }

  void SetUp() override {
    ASSERT_NE(svc, nullptr);
    flush();
    svc->ClearRequests();
    std::lock_guard<std::mutex> l(mu);
    given->clear();
  }

  // Sends what the client still holds, within a limit.
  static void flush() { ASSERT_TRUE(logging::sentry::CurrentHub()->Flush(5s)); }

  // The envelopes that reached the service, each checked for the tunnel's
  // request line and headers and for its envelope header.
  static std::vector<ParsedEnvelope> received() {
    flush();
    auto reqs = svc->Requests();
    std::vector<ParsedEnvelope> out;
    std::vector<ClientRequest> sent;
    {
      std::lock_guard<std::mutex> l(mu);
      sent = *given;
    }
    EXPECT_EQ(reqs.size(), sent.size()) << "every envelope the client sent reaches the service once";
    for (size_t i = 0; i < reqs.size(); ++i) {
      const RecordedRequest& r = reqs[i];
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(r.route, static_cast<int>(Route::SentryEnvelope));
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/runner/sentry-envelope");
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kAPIKey);
      EXPECT_EQ(r.Header("X-Runner-Replica"), kReplica);
      EXPECT_FALSE(r.HasHeader("X-Sentry-Auth"));
      EXPECT_EQ(r.Header("Content-Type"), "application/x-sentry-envelope");
      if (i < sent.size()) {
        // The client did send its own credentials; only the tunnel removed them.
        bool hadAuth = false;
        for (const auto& [k, v] : sent[i].req.headers)
          if (k == "X-Sentry-Auth") hadAuth = v.find("sentry_key=runner") != std::string::npos;
        EXPECT_TRUE(hadAuth);
        EXPECT_EQ(sent[i].req.url, "https://wendrel-runner.invalid/api/1/envelope/");
        EXPECT_TRUE(r.body == sent[i].req.body) << "the envelope passes the tunnel unchanged: " << r.body.size()
                                                << " bytes received, " << sent[i].req.body.size() << " sent";
      }
      ParsedEnvelope env;
      try {
        env = ParseEnvelope(r.body);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "malformed envelope: " << e.what() << "\n" << r.body;
        continue;
      }
      EXPECT_EQ(env.header["dsn"], kDSN);
      EXPECT_EQ(env.header["sdk"]["name"], logging::sentry::ClientSdk().name);
      EXPECT_EQ(env.header["sdk"]["version"], logging::sentry::ClientSdk().version);
      EXPECT_FALSE(env.header["sdk"]["name"].get<std::string>().empty());
      EXPECT_TRUE(env.header["sent_at"].is_string() &&
                  base::ParseRFC3339(env.header["sent_at"].get<std::string>()).ok())
          << env.header["sent_at"];
      EXPECT_FALSE(env.items.empty());
      out.push_back(std::move(env));
    }
    return out;
  }

  // The one envelope that holds an item of `type`; its item is `items[0]`.
  static ParsedEnvelope only(const std::vector<ParsedEnvelope>& all, const std::string& type) {
    std::vector<ParsedEnvelope> found;
    for (const auto& e : all)
      for (const auto& it : e.items)
        if (it.header["type"] == type) found.push_back(e);
    EXPECT_EQ(found.size(), 1u) << "envelopes with a " << type << " item";
    if (found.empty()) return {};
    EXPECT_EQ(found[0].items.size(), 1u);
    return found[0];
  }

  // An event payload's common members as the binding sets them.
  static void expectBoundEvent(const nlohmann::json& ev, const std::string& id) {
    EXPECT_EQ(ev["event_id"], id);
    EXPECT_EQ(ev["release"], version::Version());
    EXPECT_EQ(ev["environment"], "staging");
    EXPECT_EQ(ev["tags"]["component"], "wendrel");
    EXPECT_TRUE(ev["timestamp"].is_number() || ev["timestamp"].is_string()) << ev["timestamp"];
  }

  static FakeService* svc;
  static std::mutex mu;
  static std::vector<ClientRequest>* given;
};
FakeService* Tunnel::svc = nullptr;
std::mutex Tunnel::mu;
std::vector<ClientRequest>* Tunnel::given = new std::vector<ClientRequest>();
[[maybe_unused]] auto* const kCloseAtExit =
    ::testing::AddGlobalTestEnvironment(new logging::testing::CloseProcessClient());

TEST_F(Tunnel, ExceptionEvent) {
  std::string id = logging::sentry::CurrentHub()->CaptureException(
      base::Errorf("claim: {}", base::New("dial tcp 127.0.0.1:9: connection refused")));
  ASSERT_EQ(id.size(), 32u);
  auto env = only(received(), "event");
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.header["event_id"], id);
  const auto& ev = env.items[0].payload;
  expectBoundEvent(ev, id);
  EXPECT_EQ(ev["level"], "error");
  const auto& values = ev["exception"]["values"];
  ASSERT_EQ(values.size(), 2u) << values.dump();
  EXPECT_EQ(values[0]["value"], "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(values[1]["value"], "claim: dial tcp 127.0.0.1:9: connection refused");
  ASSERT_TRUE(values[1]["stacktrace"]["frames"].is_array());
  EXPECT_FALSE(values[1]["stacktrace"]["frames"].empty());
}

TEST_F(Tunnel, ErrorRecordBecomesExceptionEventAndLogEntry) {
  logging::Error("runner: heartbeat failed", {{"error", base::New("server returned 502")}, {"attempt", 3}});
  auto all = received();
  auto env = only(all, "event");
  ASSERT_EQ(env.items.size(), 1u);
  const auto& ev = env.items[0].payload;
  expectBoundEvent(ev, env.header["event_id"].get<std::string>());
  EXPECT_EQ(ev["exception"]["values"].back()["value"], "server returned 502");
  EXPECT_EQ(ev["tags"]["log.message"], "runner: heartbeat failed");
  auto logs = only(all, "log");
  ASSERT_EQ(logs.items.size(), 1u);
  const auto& entries = logs.items[0].payload["items"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["body"], "runner: heartbeat failed");
  EXPECT_EQ(entries[0]["level"], "error");
}

TEST_F(Tunnel, MessageEvent) {
  std::string id = logging::sentry::CurrentHub()->CaptureMessage("runner: lane paused");
  ASSERT_EQ(id.size(), 32u);
  auto env = only(received(), "event");
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.header["event_id"], id);
  const auto& ev = env.items[0].payload;
  expectBoundEvent(ev, id);
  EXPECT_EQ(ev["message"], "runner: lane paused");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_FALSE(ev.contains("exception"));
  // Stack traces are attached to message events too.
  ASSERT_TRUE(ev["threads"]["values"].is_array()) << ev.dump();
  ASSERT_FALSE(ev["threads"]["values"].empty());
  EXPECT_FALSE(ev["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(Tunnel, Transaction) {
  logging::sentry::TransactionOptions opts;
  opts.op = "runner.job";
  opts.source = "task";
  auto [tctx, tx] = logging::sentry::StartTransaction(base::Context::Background(), "runner job quennet_task", opts);
  ASSERT_TRUE(tx->Sampled());
  tx->SetTag("job.id", "j-42");
  auto [sctx, child] = logging::sentry::StartSpan(tctx, "runner.exec", "script");
  ASSERT_NE(child, nullptr);
  child->Finish();
  tx->Finish();

  auto env = only(received(), "transaction");
  ASSERT_EQ(env.items.size(), 1u);
  const auto& t = env.items[0].payload;
  expectBoundEvent(t, env.header["event_id"].get<std::string>());
  EXPECT_EQ(env.header["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(t["type"], "transaction");
  EXPECT_EQ(t["transaction"], "runner job quennet_task");
  EXPECT_EQ(t["contexts"]["trace"]["op"], "runner.job");
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], tx->TraceID());
  EXPECT_EQ(t["contexts"]["trace"]["span_id"], tx->SpanID());
  EXPECT_EQ(t["tags"]["job.id"], "j-42");
  ASSERT_EQ(t["spans"].size(), 1u);
  EXPECT_EQ(t["spans"][0]["op"], "runner.exec");
  EXPECT_EQ(t["spans"][0]["parent_span_id"], tx->SpanID());
  EXPECT_LE(t["start_timestamp"].get<double>(), t["timestamp"].get<double>());
  // The envelope header carries the trace's sampling context for the tracker.
  EXPECT_EQ(env.header["trace"]["trace_id"], tx->TraceID());
  EXPECT_EQ(env.header["trace"]["public_key"], "runner");
  EXPECT_EQ(env.header["trace"]["transaction"], "runner job quennet_task");
}

TEST_F(Tunnel, BatchOfLogEntries) {
  logging::Warn("runner: claim slow", {{"lane", "run"}, {"n", 0}});
  logging::Warn("runner: claim slow", {{"lane", "run"}, {"n", 1}});
  logging::Info("runner: not forwarded", {});
  logging::Warn("runner: claim slow", {{"lane", "test"}, {"n", 2}, {"ratio", 0.5}, {"ok", true}});
  auto all = received();
  std::vector<nlohmann::json> entries;
  for (const auto& env : all) {
    EXPECT_FALSE(env.header.contains("event_id"));  // log envelopes carry no event
    for (const auto& it : env.items) {
      ASSERT_EQ(it.header["type"], "log") << it.header.dump();
      EXPECT_EQ(it.header["content_type"], "application/vnd.sentry.items.log+json");
      ASSERT_TRUE(it.payload["items"].is_array());
      EXPECT_EQ(it.header["item_count"], it.payload["items"].size());
      for (const auto& e : it.payload["items"]) entries.push_back(e);
    }
  }
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].dump());
    EXPECT_EQ(entries[i]["body"], "runner: claim slow");
    EXPECT_EQ(entries[i]["level"], "warn");
    EXPECT_EQ(entries[i]["attributes"]["n"]["value"], static_cast<int>(i));
    EXPECT_EQ(entries[i]["attributes"]["n"]["type"], "integer");
    EXPECT_EQ(entries[i]["attributes"]["sentry.release"]["value"], version::Version());
    EXPECT_EQ(entries[i]["attributes"]["sentry.environment"]["value"], "staging");
    EXPECT_EQ(entries[i]["trace_id"].get<std::string>().size(), 32u);
  }
  EXPECT_EQ(entries[2]["attributes"]["lane"]["value"], "test");
  EXPECT_EQ(entries[2]["attributes"]["lane"]["type"], "string");
  EXPECT_EQ(entries[2]["attributes"]["ratio"]["type"], "double");
  EXPECT_EQ(entries[2]["attributes"]["ok"]["type"], "boolean");
}

}  // namespace
}  // namespace wendrel
