/*
 * Runs the binding end to end against a recorder that takes the place of the network, then checks
 * the sampler, the level filter and the options without any binding. The Bound tests share one
 * client, one recorder and one flush function, all set up in SetUpTestSuite, so they find their
 * reports by a message of their own instead of by counting. A new test in that suite needs a
 * message that no other uses, and belongs before the one that makes the recorder hang.
 */
#include "logging/bind.h"

#include <gtest/gtest.h>

#include <cmath>

#include "logging/sentry_testing.h"
#include "logging/sentry_tracing.h"
#include "version/version.h"

namespace wendrel::logging {
namespace {

using testing::ParsedItem;

// The process binds once: every test here shares this binding.
class Bound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Not freed when the suite ends: the binding lasts as long as the process, and its transport
    // comes from this recorder.
    rec = new testing::Recorder();
    logging::Setup("json", "error");  // the base handler prints errors only; the tracker still gets warnings
    SentryConfig c;
    c.DSN = "https://runner@sentry.invalid/1";
    c.Environment = "test";
    c.Component = "wendrel";
    // Has to be above 0, or tracing would be off and TransactionsAreSampledByName would fail its
    // first check.
    c.TracesSampleRate = 0.5;
    c.MinLogLevel = kWarn;
    c.HTTPTransport = rec->RoundTripper();
    auto [flush, err] = BindSentry(c);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(flush);
    ASSERT_TRUE(SentryBound());
    // The qualifier is needed because the local flush from the structured binding hides the static
    // member.
    Bound::flush = new FlushFunc(flush);
  }

  // The flush waits for pending envelopes, so a report made just before is in the recorder when it
  // is read.
  static std::vector<ParsedItem> events() {
    (*flush)();
    return rec->Items("event");
  }
  static std::vector<nlohmann::json> logEntries() {
    (*flush)();
    std::vector<nlohmann::json> out;
    // One log item can hold several entries in its "items" array; they are flattened into one
    // list.
    for (const auto& it : rec->Items("log"))
      for (const auto& e : it.payload["items"]) out.push_back(e);
    return out;
  }
  // The result points into `keep`, so the caller must leave that vector alive and unchanged while
  // using it. Null when no event carries the message.
  static const nlohmann::json* eventWithTag(const std::vector<ParsedItem>& evs, const std::string& msg,
                                            std::vector<ParsedItem>& keep) {
    keep = evs;
    for (const auto& e : keep)
      if (e.payload.contains("tags") && e.payload["tags"].value("log.message", "") == msg) return &e.payload;
    return nullptr;
  }
  static bool hasLog(const std::string& body) {
    for (const auto& e : logEntries())
      if (e["body"] == body) return true;
    return false;
  }

  static testing::Recorder* rec;
  static FlushFunc* flush;
};
testing::Recorder* Bound::rec = nullptr;
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and tears it down after the last test.
[[maybe_unused]] auto* const kCloseAtExit = ::testing::AddGlobalTestEnvironment(new testing::CloseProcessClient());
FlushFunc* Bound::flush = nullptr;

TEST_F(Bound, ErrorRecordBecomesExceptionEvent) {
  Error("runner: claim failed",
        {{"error", base::Errorf("claim: {}", base::New("dial tcp: refused"))}, {"client_ip", "10.1.2.3"},
         {"listen_addr", ":8080"}, {"lane", "run"}});
  std::vector<ParsedItem> keep;
  const auto* ev = eventWithTag(events(), "runner: claim failed", keep);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ((*ev)["tags"]["component"], "wendrel");
  EXPECT_EQ((*ev)["release"], version::Version());
  EXPECT_EQ((*ev)["environment"], "test");
  EXPECT_EQ((*ev)["fingerprint"], nlohmann::json::array({"runner: claim failed"}));
  // The last value is the outer error, whose text includes the error it wraps.
  EXPECT_EQ((*ev)["exception"]["values"].back()["value"], "claim: dial tcp: refused");
  // client_ip is left out because of its "_ip" ending. listen_addr ends like an address too, but
  // its first word marks it as the server's own.
  const auto& logctx = (*ev)["contexts"]["log"];
  EXPECT_EQ(logctx["lane"], "run");
  EXPECT_EQ(logctx["listen_addr"], ":8080");
  EXPECT_FALSE(logctx.contains("client_ip"));
  // The same record is also a log entry (error is forwarded).
  EXPECT_TRUE(hasLog("runner: claim failed"));
}

TEST_F(Bound, EventsAreScrubbed) {
  const std::string token = "plv_" + std::string(24, 'k');
  Error("runner: call failed", {{"error", base::New("POST https://svc.example/x?token=abc: " + token)},
                                {"db_password", "hunter2"}, {"remote_addr", "10.0.0.9:4000"}});
  std::vector<ParsedItem> keep;
  const auto* ev = eventWithTag(events(), "runner: call failed", keep);
  ASSERT_NE(ev, nullptr);
  // Searching the whole serialised event finds a leaked value in whichever field it landed.
  std::string body = ev->dump();
  EXPECT_EQ(body.find(token), std::string::npos);
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  EXPECT_EQ(body.find("10.0.0.9"), std::string::npos);
  // A secret keeps its key and loses only its value, unlike a client address, which is dropped
  // with its key.
  EXPECT_EQ((*ev)["contexts"]["log"]["db_password"], "[Filtered]");
  EXPECT_EQ((*ev)["exception"]["values"].back()["value"], "POST https://svc.example/x?token=abc: [Filtered]");
}

TEST_F(Bound, SkippedRecordIsOnlyALogEntry) {
  Error("runner: server refused this result; not retrying",
        {{"error", base::New("409")}, {"status", 409}, SentrySkip()});
  std::vector<ParsedItem> keep;
  // The absence means something because events() has flushed first; the log entry below shows that
  // the record did reach the tracker.
  EXPECT_EQ(eventWithTag(events(), "runner: server refused this result; not retrying", keep), nullptr);
  EXPECT_TRUE(hasLog("runner: server refused this result; not retrying"));
}

TEST_F(Bound, ForwardedLevels) {
  Default().Log(base::Context::Background(), kWarn, "warn-record", {{"error", base::New("w")}});
  Default().Log(base::Context::Background(), 12, "level-12-record");
  Default().Log(base::Context::Background(), kInfo, "info-record");
  // Level 5 lies above the kWarn minimum and is still refused, because the handler matches levels
  // exactly.
  Default().Log(base::Context::Background(), 5, "level-5-record");
  auto logs = logEntries();
  std::map<std::string, std::string> levels;
  for (const auto& e : logs) levels[e["body"]] = e["level"];
  EXPECT_EQ(levels["warn-record"], "warn");
  EXPECT_EQ(levels["level-12-record"], "fatal");
  // Uses count, since indexing with a missing body would insert it.
  EXPECT_FALSE(levels.count("info-record"));
  EXPECT_FALSE(levels.count("level-5-record"));
  // A warn record with an error is not an exception.
  std::vector<ParsedItem> keep;
  EXPECT_EQ(eventWithTag(events(), "warn-record", keep), nullptr);
}

TEST_F(Bound, LogEntriesCarryGroupsAndAreScrubbed) {
  // The group is opened before the attribute is added, so id is stored as job.id.
  auto l = Default().WithGroup("job").With({{"id", 7}});
  l.Warn("runner: retrying https://h.example/cb?token=abc",
         {{"password", "hunter2"}, {"target", "https://h.example/x?code=1&page=2"}, {"peer_ip", "1.2.3.4"}});
  nlohmann::json entry;
  for (const auto& e : logEntries())
    if (e["body"].get<std::string>().rfind("runner: retrying", 0) == 0) entry = e;
  // Still null when no entry matched, which tells a missing entry from a wrong field.
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["attributes"]["job.id"]["value"], 7);
  EXPECT_EQ(entry["attributes"]["job.password"]["value"], "[Filtered]");
  // Only the value of code is replaced; the rest of the query survives.
  EXPECT_EQ(entry["attributes"]["job.target"]["value"], "https://h.example/x?code=[Filtered]&page=2");
  EXPECT_FALSE(entry["attributes"].contains("job.peer_ip"));
  EXPECT_EQ(entry["attributes"]["sentry.release"]["value"], version::Version());
}

TEST_F(Bound, LaterBindIsIgnored) {
  SentryConfig other;
  other.DSN = "https://other@elsewhere.invalid/2";
  other.Component = "someone-else";
  other.HTTPTransport = [](const base::Context&, const sentry::HTTPRequest&) -> base::Result<sentry::HTTPResponse> {
    ADD_FAILURE() << "the second binding's transport was used";
    return base::New("no");
  };
  auto [f, err] = BindSentry(other);
  EXPECT_FALSE(err);
  ASSERT_TRUE(f);
  // The error sits under the key err here, not error, and an exception event is expected all the
  // same.
  Error("after-second-bind", {{"err", base::New("x")}});
  std::vector<ParsedItem> keep;
  const auto* ev = eventWithTag(events(), "after-second-bind", keep);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ((*ev)["tags"]["component"], "wendrel");
}

TEST_F(Bound, TransactionsAreSampledByName) {
  EXPECT_TRUE(sentry::CurrentHub()->client()->options().enable_tracing);
  auto ctx = sentry::SetHubOnContext(base::Context::Background(), sentry::CurrentHub()->Clone());
  int sampled = 0;
  // At the configured rate of 0.5, forty unsampled transactions in a row would come up by chance
  // about once in 10^12 runs, so a zero count shows that the name was excluded.
  for (int i = 0; i < 40; ++i) {
    auto [c, tx] = sentry::StartTransaction(ctx, "GET /api/health", {});
    sampled += tx->Sampled();
    tx->Finish();
  }
  EXPECT_EQ(sampled, 0);
}

// Last: the tunnel hangs from here on.
TEST_F(Bound, FlushReturnsWithinItsLimitWhileTheTunnelHangs) {
  // Takes effect although the binding is already made, because the flush function reads the
  // time-out when called.
  sentryFlushTimeout = std::chrono::milliseconds(200);
  rec->SetHang(true);
  for (int i = 0; i < 3; ++i) Error("while-hanging", {{"error", base::New("x")}});
  auto start = std::chrono::steady_clock::now();
  (*flush)();
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the flush did wait; the upper one is the default time-out, so
  // staying under it shows that the 200 ms were used.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(Sampler, Table) {
  struct Case {
    std::string name;
    double rate, want;
  } cases[] = {
      {"runner job quennet_task", 0.5, 0.5},  {"POST /api/runner/heartbeat", 0.5, 0.025},
      {"GET /api/health", 0.5, 0},            {"HEAD /api/health/detail", 0.5, 0},
      {"POST /sentry-tunnel", 1, 0},          {"POST /api/sentry-tunnel", 1, 0},
      {"runner job quennet_task", 0, 0},      {"runner job quennet_task", std::nan(""), 0},
  };
  // For the runner path, 0.5 / 20 gives 0.025. The "runner job" names lack "/api/runner/" and keep
  // the full rate.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(tracesSampler({c.name, "", std::nullopt}, c.rate), c.want) << c.name << " " << c.rate;
}

TEST(LogHandler, LevelsAreExact) {
  EXPECT_EQ(forwardedLevels(kWarn), (std::vector<Level>{4, 8, 12}));
  EXPECT_EQ(forwardedLevels(kDebug), (std::vector<Level>{-4, 0, 4, 8, 12}));
  EXPECT_EQ(forwardedLevels(9), (std::vector<Level>{12}));
  auto h = newSentryLogHandler(forwardedLevels(kDebug));
  auto ctx = base::Context::Background();
  for (Level l : {-4, 0, 4, 8, 12}) EXPECT_TRUE(h->Enabled(ctx, l)) << l;
  // These lie between or beyond the five accepted levels, so a handler that compared with a
  // minimum would fail here.
  for (Level l : {-8, -3, 1, 5, 9, 13, 16}) EXPECT_FALSE(h->Enabled(ctx, l)) << l;
  // The copy made by WithGroup must keep the level list.
  auto w = newSentryLogHandler(forwardedLevels(kWarn))->WithGroup("g");
  EXPECT_TRUE(w->Enabled(ctx, kWarn));
  EXPECT_FALSE(w->Enabled(ctx, kInfo));
  EXPECT_FALSE(w->Enabled(ctx, 5));
}

TEST(ClientOptions, FromConfig) {
  SentryConfig c;
  c.DSN = "https://runner@sentry.invalid/1";
  c.Component = "wendrel";
  auto o = sentryClientOptions(c);
  EXPECT_TRUE(o.attach_stacktrace);
  EXPECT_FALSE(o.enable_tracing);
  EXPECT_FALSE(o.send_default_pii);
  EXPECT_EQ(o.tags.at("component"), "wendrel");
  EXPECT_EQ(o.release, version::Version());
  // Pins the size of the shared term list, so adding or removing a term means changing this
  // number.
  EXPECT_EQ(o.sensitive_query_names.size(), 19u);
  c.TracesSampleRate = std::nan("");
  EXPECT_FALSE(sentryClientOptions(c).enable_tracing);
}

}  // namespace
}  // namespace wendrel::logging
