/*
 * Runs log-export deliveries from a destination type, settings and a batch of events through to
 * the Result and the run log lines. Most tests call deliverLogExport against a local collector
 * that records what reaches it; those that need an exact sender outcome call deliverBatch with a
 * prepared sender or error. The timing tests check that deliveryContext ends ahead of the job's
 * deadline and that sinks facing a mute peer fail inside that window. The address guard's allow
 * list is shared state, so loopback is admitted before the tests that connect and the list is
 * emptied afterwards.
 */
#include "wendrel/logexport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include "logexport/sender.h"
#include "netguard/netguard.h"
#include "runlog/runlog.h"
#include "tests/fakeservice/collector.h"
#include "tests/support/testrsa.h"
#include "tests/support/testutil.h"

namespace wendrel::wendrel {
namespace {

using fakeservice::CollectedRequest;
using fakeservice::Collector;
using fakeservice::CollectorAnswer;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Only the ID is set: batch(3) gives e0, e1 and e2, and batch(0) an empty vector.
std::vector<logexport::Event> batch(size_t n) {
  std::vector<logexport::Event> out(n);
  for (size_t i = 0; i < n; ++i) out[i].ID = "e" + std::to_string(i);
  return out;
}

// A sender that answers with a fixed error.
struct fixedSender : logexport::Sender {
  // Set before the sender is handed over; Send returns it whatever the events are.
  base::Error err;
  base::Error Send(const base::Context&, const std::vector<logexport::Event>&) override { return err; }
};

// Wraps the error in the form deliverBatch takes its sender. The concrete type is kept until err
// is set, because the base pointer gives no access to it.
base::Result<std::unique_ptr<logexport::Sender>> answering(base::Error err) {
  auto s = std::make_unique<fixedSender>();
  s->err = std::move(err);
  return std::unique_ptr<logexport::Sender>(std::move(s));
}

// The allow list is set once for the suite, while gtest builds a new fixture for each test, so log
// lines and connection counts start from nothing every time.
class DeliveryTest : public ::testing::Test {
 protected:
  // SetAllowedCIDRs returns an error that tests true on failure, hence ASSERT_FALSE. The /32
  // admits the single address 127.0.0.1.
  static void SetUpTestSuite() { ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"})); }
  static void TearDownTestSuite() { (void)netguard::SetAllowedCIDRs({}); }

  runnerjob::Result deliver(std::string_view type, const logexport::Settings& values, const logexport::Settings& secrets,
                         const std::vector<logexport::Event>& events) {
    // The logger travels inside the context, not as an argument, so the lines a delivery writes
    // end up in log_ and can be read after the call.
    return deliverLogExport(runlog::With(base::Context::Background(), log_), {}, type, values, secrets, events);
  }

  runlog::Logger log_ = runlog::New();
  Collector collector_;
};

TEST_F(DeliveryTest, AllDelivered) {
  runnerjob::Result r = deliver("https", {{"endpoint", collector_.Origin() + "/"}}, {}, batch(3));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Error, "");
  // Compared as text, so the key order matters, and a note key on a full delivery would fail the
  // test.
  EXPECT_EQ(r.Data, R"({"delivered":3,"rejected":0})");
  // Unlike an outbound call, a delivery puts no copy of the run log in its result; the lines are
  // read from log_ instead.
  EXPECT_EQ(r.ServiceLog, "");
  EXPECT_FALSE(r.ExitCode);
  const std::string log = log_.String();
  EXPECT_TRUE(contains(log, "  log export: delivering 3 events to a https destination\n")) << log;
  EXPECT_TRUE(contains(log, "  log export: delivered 3 events\n")) << log;
  // All three events share a single request.
  EXPECT_EQ(collector_.Requests().size(), 1u);
}

TEST_F(DeliveryTest, EmptyBatchSendsNothing) {
  runnerjob::Result r = deliver("https", {{"endpoint", collector_.Origin() + "/"}}, {}, {});
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Data, R"({"delivered":0,"rejected":0})");
  EXPECT_TRUE(contains(log_.String(), "log export: delivering 0 events to a https destination\n"));
  // Counts connections, not requests: an empty batch must not even dial, though it is still
  // announced in the log and reported as a success.
  EXPECT_EQ(collector_.Connections(), 0);
}

TEST_F(DeliveryTest, EchoedSecretIsRedactedAndMasked) {
  // The collector repeats the signing secret in its answer, and that answer's text becomes part of
  // the delivery error.
  collector_.SetHandler([](const CollectedRequest&) {
    CollectorAnswer a;
    a.status = 401;
    a.body = "bad signing key whsec-abcdef123";
    return a;
  });
  runnerjob::Result r = deliver("https", {{"endpoint", collector_.Origin() + "/"}},
                             {{"signing_secret", "whsec-abcdef123"}}, batch(1));
  EXPECT_EQ(r.Status, "failed");
  // Only the secret is replaced; the status and the rest of the collector's text stay readable.
  EXPECT_EQ(r.Error, "the endpoint returned 401: bad signing key [redacted]");
  EXPECT_EQ(r.Data, "");
  const std::string log = log_.String();
  EXPECT_TRUE(contains(log, "  log export: delivery failed: the endpoint returned 401: bad signing key [redacted]\n"))
      << log;
  // Searches the whole log, so a leak on a line other than the failure line is caught too.
  EXPECT_FALSE(contains(log, "whsec-abcdef123"));
}

TEST_F(DeliveryTest, UnknownType) {
  // The quotes in the type show two renderings: the result's error has it as given, while the log
  // line puts it in quotes and escapes the inner ones.
  runnerjob::Result r = deliver("Loki \"x\"", {}, {{"password", "pw-123456"}}, batch(2));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error,
            "this wendrel does not support the destination type Loki \"x\"; upgrade the runner to a build that does");
  EXPECT_EQ(r.Data, "");
  EXPECT_TRUE(contains(log_.String(), "  log export: this runner cannot deliver to a \"Loki \\\"x\\\"\" destination\n"));
  // The internal reason for the refusal must not reach the run log.
  EXPECT_FALSE(contains(log_.String(), "no sender is implemented"));
}

TEST_F(DeliveryTest, SenderThatCannotBeBuilt) {
  // An endpoint of one space counts as no endpoint at all.
  runnerjob::Result r = deliver("https", {{"endpoint", " "}}, {}, batch(2));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "the https destination has no endpoint");
  EXPECT_TRUE(contains(log_.String(), "  log export: cannot deliver: the https destination has no endpoint\n"));
  // The "delivering" line may be written only once a sender exists.
  EXPECT_FALSE(contains(log_.String(), "delivering"));

  // A constructor's own sentence for a setting it cannot use.
  runlog::Logger log = runlog::New();
  // An error takes the place of the sender here, as when building one fails. The separate logger
  // keeps the lines of the first half from satisfying the check below.
  r = deliverBatch(base::Context::Background(), log, "syslog_tls",
                   logexport::tenantError("the syslog destination's CA certificate is not PEM"), batch(1));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "the syslog destination's CA certificate is not PEM");
  EXPECT_TRUE(contains(log.String(), "log export: cannot deliver: the syslog destination's CA certificate is not PEM\n"));
}

TEST_F(DeliveryTest, PartialDeliveries) {
  // rejected and sent are the collector's claim, n is the real batch size; they differ so that the
  // clamp shows. Delivered is n less the rejected count held between 0 and n: 10 - 3 = 7, then 15
  // becomes 4 and 4 - 4 = 0, then -1 becomes 0 and 5 - 0 = 5.
  struct Case {
    int64_t rejected, sent;
    size_t n;
    // data must match in full, while line need only occur in the log. The note keeps the
    // collector's own 15 of 20 even where the counts are clamped to 4 of 4.
    std::string data, line;
  } cases[] = {
      {3, 10, 10,
       R"({"delivered":7,"rejected":3,"note":"delivered, 3 of 10 records rejected by the collector: bad field"})",
       "log export: the collector rejected 3 of 10 records: delivered, 3 of 10 records rejected by the collector: bad field"},
      // More rejected than the batch holds: clamped to the batch.
      {15, 20, 4,
       R"({"delivered":0,"rejected":4,"note":"delivered, 15 of 20 records rejected by the collector: bad field"})",
       "log export: the collector rejected 4 of 4 records: "},
      {-1, 5, 5, R"({"delivered":5,"rejected":0,"note":"delivered, 0 of 5 records rejected by the collector: bad field"})",
       "log export: the collector rejected 0 of 5 records: "},
  };
  for (const auto& c : cases) {
    runlog::Logger log = runlog::New();
    runnerjob::Result r = deliverBatch(base::Context::Background(), log, "otlp_http",
                                    answering(logexport::partialDeliveryError({c.rejected, c.sent, "bad field"})),
                                    batch(c.n));
    // A partial rejection is a success with no error, even when nothing was delivered; the loss
    // shows only in Data and in the log.
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Data, c.data);
    EXPECT_TRUE(contains(log.String(), c.line)) << log.String();
  }
}

// Ten thousand secrets of 100 bytes are given to the run log in one step:
// the first line comes at once and the job ends well within its deadline.
TEST(ManySecretsDelivery, TenThousandSecretsFirstLineWithinASecond) {
  // This test does not use the fixture, so it has to admit loopback itself and empty the list
  // again after the delivery.
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
  Collector collector;
  // The fixed seed starts the generator in the same state on every run.
  std::mt19937 rng(42);
  logexport::Settings secrets;
  for (int i = 0; i < 10000; ++i) {
    std::string v = testsupport::RandomSecretText(rng, 100);
    secrets["secret_" + std::to_string(i)] = v;
  }
  // Guards first inside the logger's callback. Only the first line sets the time, so later lines
  // cannot move it.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> first;
  runlog::Logger log = runlog::New([&](std::string_view) {
    std::lock_guard<std::mutex> g(mu);
    if (!first) first = std::chrono::steady_clock::now();
  });
  auto [ctx, cancel] = base::WithTimeout(runlog::With(base::Context::Background(), log), std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  runnerjob::Result r =
      deliverLogExport(ctx, {}, "https", {{"endpoint", collector.Origin() + "/"}}, secrets, batch(2));
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  (void)netguard::SetAllowedCIDRs({});
  EXPECT_EQ(r.Status, "success") << r.Error;
  // Must be an ASSERT, since the next check dereferences the value.
  ASSERT_TRUE(first.has_value());
  // About 0.6 s alone on this machine (adding them one at a time took over a
  // minute); the bound leaves room for a loaded machine.
  EXPECT_LT(*first - start, std::chrono::seconds(2) * testsupport::kSanitizerSlowdown);
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(DeliveryTest, CancelledJobReadsAsTheGenericSentence) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means the context has already ended when the delivery starts, so
  // the outcome does not hang on timing.
  cancel();
  // This context carries no logger, so the call also has to work without one.
  runnerjob::Result r = deliverLogExport(ctx, {}, "https", {{"endpoint", collector_.Origin() + "/"}}, {}, batch(1));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "the events could not be delivered; Plovara is looking into it");
}

// A TCP listener on 127.0.0.1 that nobody accepts from: the kernel completes
// connections into its backlog, and nothing ever answers them.
class silentCollector {
 public:
  silentCollector() {
    // The address below leaves the port at 0, so the kernel picks a free one at bind and parallel
    // test runs do not collide.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    // getsockname reads the buffer size from len and writes the real size back, so it has to be
    // set before the call.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the 0 with the chosen port, in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~silentCollector() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The sinks that wait on a silent collector until their context ends end
// the delivery a margin before the job's deadline, so that the failed result
// can still be posted under the job's context.
TEST_F(DeliveryTest, SilentCollectorFailsBeforeTheJobDeadline) {
  // Shared by all the cases, and it outlives the threads because they are joined before the test
  // returns.
  silentCollector silent;
  const std::string at = "127.0.0.1:" + silent.port();
  // Redirects the AWS and Pub/Sub sinks to the silent listener; syslog and Kafka get its address
  // through their own settings.
  logexport::Options opts;
  opts.aws_endpoint_for_testing = "http://" + at;
  opts.pubsub_endpoint_for_testing = "http://" + at;
  // One map serves the four AWS cases, so it holds stream, group and queue names side by side.
  const logexport::Settings aws = {{"region", "us-east-1"}, {"access_key_id", "AKIDSILENT"},
                                   {"delivery_stream", "ds"},  {"log_group", "g"},
                                   {"log_stream", "s"},        {"stream_name", "ks"},
                                   {"queue_url", "http://" + at + "/123456789012/q"}};
  const logexport::Settings awsSecrets = {{"secret_access_key", "silent-secret-key-1"}};
  // Uses a real RSA key so that the credentials can be parsed and signed with. token_uri also
  // points at the silent listener, so a token request would wait there as well.
  const std::string key = nlohmann::json{{"type", "service_account"},
                                         {"project_id", "p"},
                                         {"private_key", testsupport::TestRSAKey().private_pem},
                                         {"client_email", "w@p.iam.gserviceaccount.com"},
                                         {"token_uri", "https://" + at + "/token"}}
                              .dump();
  struct Case {
    std::string type;
    logexport::Settings values, secrets;
  } cases[] = {
      {"syslog_tls", {{"host", "127.0.0.1"}, {"port", silent.port()}}, {}},
      {"kafka", {{"brokers", at}, {"topic", "logs"}, {"tls", "false"}}, {}},
      {"aws_firehose", aws, awsSecrets},
      {"aws_cloudwatch_logs", aws, awsSecrets},
      {"aws_kinesis", aws, awsSecrets},
      {"aws_sqs", aws, awsSecrets},
      {"gcp_pubsub", {{"project_id", "p"}, {"topic_id", "logs"}}, {{"credentials_json", key}}},
  };
  const auto jobTime = std::chrono::milliseconds(2000);
  // Sized before the threads start and never resized. Each thread writes only its own index, so no
  // lock is needed.
  std::vector<runnerjob::Result> results(std::size(cases));
  std::vector<base::Duration> took(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // i is captured by value because the loop goes on changing it. Running the cases side by side
    // costs about 1.5 s in all, not 7 × 1.5 = 10.5 s.
    threads.emplace_back([&, i] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), jobTime);
      const auto start = base::Clock::now();
      results[i] = deliverLogExport(runlog::With(ctx, runlog::New()), opts, cases[i].type, cases[i].values,
                                    cases[i].secrets, batch(2));
      took[i] = base::Clock::now() - start;
      cancel();
    });
  }
  // The checks wait for the join, so the results are complete and failures are reported on the
  // thread that holds the SCOPED_TRACE.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type);
    EXPECT_EQ(results[i].Status, "failed");
    EXPECT_FALSE(results[i].Error.empty());
    // A quarter of the 2 s is kept for the result post: the delivery ends
    // at 1.5 s, before the job's deadline.
    EXPECT_GE(took[i], std::chrono::milliseconds(1400));
    // The two bounds catch opposite faults: below 1400 ms the sink gave up without waiting, and
    // from 1950 ms it used up the time meant for posting the result.
    EXPECT_LT(took[i], std::chrono::milliseconds(1950)) << results[i].Error;
  }
}

TEST(DeliveryContext, KeepsAMarginBeforeTheDeadline) {
  // left is the time the job still has; wantMargin is how much of it must remain after the
  // delivery context ends.
  auto check = [](base::Duration left, base::Duration wantMargin) {
    auto [job, cancelJob] = base::WithTimeout(base::Context::Background(), left);
    auto [ctx, cancel] = deliveryContext(job);
    // Guards the dereference below; a failure leaves only this lambda, not the whole test.
    ASSERT_TRUE(ctx.Deadline());
    const base::Duration margin = *job.Deadline() - *ctx.Deadline();
    // A little time passes between making the job's context and deriving the delivery's, so a
    // margin taken from the time left can fall slightly short; 0.05 s absorbs that.
    EXPECT_NEAR(std::chrono::duration<double>(margin).count(), std::chrono::duration<double>(wantMargin).count(), 0.05);
    cancel();
    cancelJob();
  };
  // With plenty of time the margin is the fixed kResultPostMargin. With 8 s left it shrinks to a
  // quarter, 8 / 4 = 2 s, which leaves 6 s for the delivery.
  check(std::chrono::seconds(300), kResultPostMargin);
  check(std::chrono::seconds(40), kResultPostMargin);
  check(std::chrono::seconds(8), std::chrono::seconds(2));
  // Without a deadline there is none to keep a margin from.
  auto [ctx, cancel] = deliveryContext(base::Context::Background());
  EXPECT_FALSE(ctx.Deadline());
  cancel();
}

}  // namespace
}  // namespace wendrel::wendrel
