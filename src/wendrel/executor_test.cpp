/*
 * Drives the executor from end to end: each job is JSON sealed to a test key pair, opened, and run
 * through Execute or ExecuteTest. Fake servers on loopback play the webhook and log destinations,
 * and the egress guard is opened for them test by test. The cases cover dispatch by type and mode,
 * refusals, options reaching the jobs, and payloads that do not open.
 */
#include "wendrel/executor.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "netguard/netguard.h"
#include "runlog/runlog.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/guardstate.h"

namespace wendrel::wendrel {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct Keys {
  runnerjob::Key pub{}, priv{};
  Keys() {
    // sodium_init must come before key generation. It returns 1 when already initialised, as for a
    // second Keys in one process, so only a negative value is a failure.
    if (sodium_init() < 0) abort();
    crypto_box_keypair(pub.data(), priv.data());
  }
};

std::string seal(const runnerjob::Key& pub, const std::string& plaintext) {
  // A sealed box is crypto_box_SEALBYTES longer than its text, 48 with libsodium's construction:
  // 10 bytes of JSON become 58.
  std::string box(plaintext.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(plaintext.data()),
                  plaintext.size(), pub.data());
  return box;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { guard_.AllowPrivateNetworks(true); }

  // The default logger is made anew for each call. A logger passed in shares its text with the
  // caller's copy, so the caller can read log.String() afterwards.
  runnerjob::Result execute(const std::string& json, bool test, runlog::Logger log = runlog::New()) {
    base::Context ctx = runlog::With(base::Context::Background(), log);
    // A failed opening is not reported here: the executor finds it in the payload.
    auto opened = runnerjob::OpenPayload(seal(keys_.pub, json), keys_.pub, keys_.priv);
    return test ? exec_.ExecuteTest(ctx, opened) : exec_.Execute(ctx, opened);
  }

  Keys keys_;
  Executor exec_{Options{}};
  testsupport::ScopedGuardState guard_;
};

const char* kLocalTask =
    R"({"_type":"quennet_task","taskName":"hello","execMode":"local","scriptSource":"inline","script":"echo hi from $WHO","envVars":{"WHO":"the task"}})";

TEST_F(ExecutorTest, RegularJobsByType) {
  runnerjob::Result r = execute(kLocalTask, false);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.ExitCode, 0);
  // The newline in front marks a whole output line, and the expanded name shows that envVars
  // reached the script.
  EXPECT_TRUE(contains(r.ServiceLog, "\nhi from the task\n")) << r.ServiceLog;

  // A test payload, an empty type and one with a tab are refused alike; the tab must come back
  // escaped in the text.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"_type":"test","mode":"test_quennet_task"})",
       "unrecognised quennet payload type \"test\" -- this runner is older than the job that produced it"},
      {R"({"_type":""})", "unrecognised quennet payload type \"\" -- this runner is older than the job that produced it"},
      {R"({"_type":"new\tthing"})",
       "unrecognised quennet payload type \"new\\tthing\" -- this runner is older than the job that produced it"},
  };
  for (const auto& c : cases) {
    runlog::Logger log = runlog::New();
    runnerjob::Result r = execute(c.json, false, log);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Error, c.error);
    // Nothing ran, so neither the result nor the run's logger holds any log text.
    EXPECT_EQ(r.ServiceLog, "");
    EXPECT_FALSE(r.ExitCode);
    EXPECT_EQ(log.String(), "");
  }
}

TEST_F(ExecutorTest, OutboundJob) {
  // The call returns an error, which is false when there is none. The /32 covers this one address.
  ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
  fakeservice::HttpServer srv([](const fakeservice::RecordedRequest&) { return fakeservice::Reply::With(202); });
  srv.Start();
  runnerjob::Result r =
      execute(R"({"_type":"quennet_outbound","url":")" + srv.URL() + R"(/in","body":{"x":[1, 2]}})", false);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.OutputPath, "webhook 202");
  ASSERT_EQ(srv.Requests().size(), 1u);
  // The space after the comma survives, so the body is forwarded as received and not re-encoded.
  EXPECT_EQ(srv.Requests()[0].body, R"({"x":[1, 2]})");
}

TEST_F(ExecutorTest, TestJobsByMode) {
  runnerjob::Result r =
      execute(std::string(R"({"_type":"test","mode":"test_quennet_task","quennet":)") + kLocalTask + "}", true);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_TRUE(contains(r.ServiceLog, "  testing remote task \"hello\" (exec local)\n")) << r.ServiceLog;
  // The script's output and its text would both contain this phrase, so its absence shows that
  // neither reached the log in test mode.
  EXPECT_FALSE(contains(r.ServiceLog, "hi from"));

  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"_type":"test","mode":"test_quennet_task"})", "quennet task test carries no task payload"},
      {R"({"_type":"test","mode":""})", "unsupported test mode for wendrel: "},
      {R"({"_type":"test","mode":"test_log_export"})", "log export job carries no batch"},
      {R"({"_type":"test","mode":"test_log_export","logExport":null})", "log export job carries no batch"},
      {R"({"_type":"test","mode":"test_dbt"})", "unsupported test mode for wendrel: test_dbt"},
  };
  for (const auto& c : cases) {
    runlog::Logger log = runlog::New();
    runnerjob::Result r = execute(c.json, true, log);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.ServiceLog, "");
    EXPECT_EQ(r.Data, "");
    EXPECT_FALSE(r.ExitCode);
    EXPECT_EQ(log.String(), "") << c.json;
  }
}

// The limits and collaborators the executor was built with reach its jobs.
TEST_F(ExecutorTest, JobsRunWithTheExecutorsOptions) {
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
  fakeservice::HttpServer srv([](const fakeservice::RecordedRequest&) {
    fakeservice::Reply r;
    // The server takes the request and never answers, so only the client's timeout can end the
    // call.
    r.hang = true;
    return r;
  });
  srv.Start();
  Options opts;
  // Short enough for the 5 s bound below to tell it from a longer limit.
  opts.outbound.timeout = std::chrono::milliseconds(300);
  opts.ssh.resolver = [](const base::Context&, std::string_view) {
    // A link-local address, refused here although private networks are allowed.
    auto a = netguard::Addr::Parse("169.254.169.254");
    // The resolver hands over the raw address bytes, not the dotted text.
    return base::Result<std::vector<netguard::ResolvedAddr>>(
        std::vector<netguard::ResolvedAddr>{{std::string(reinterpret_cast<const char*>(a->bytes()), a->size()), ""}});
  };
  Executor exec(opts);
  auto run = [&](const std::string& json) {
    auto opened = runnerjob::OpenPayload(seal(keys_.pub, json), keys_.pub, keys_.priv);
    return exec.Execute(runlog::With(base::Context::Background(), runlog::New()), opened);
  };

  auto t0 = std::chrono::steady_clock::now();
  runnerjob::Result call = run(R"({"_type":"quennet_outbound","url":")" + srv.URL() + R"(/hang","body":{}})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(call.Status, "failed");
  EXPECT_EQ(call.Error.rfind("webhook delivery failed: ", 0), 0u) << call.Error;

  // The name resolves, through the executor's resolver only, to an address
  // the egress guard refuses.
  runnerjob::Result ssh = run(
      R"({"_type":"quennet_task","execMode":"ssh","scriptSource":"inline","script":"true",)"
      R"("ssh":{"host":"sshd.test","user":"u","authMode":"password","password":"pw",)"
      R"("hostKey":"AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"}})");
  (void)netguard::SetAllowedCIDRs({});
  EXPECT_EQ(ssh.Status, "failed");
  // Port 22 is filled in, as the payload names none.
  EXPECT_EQ(ssh.Error.rfind("refusing to connect to sshd.test:22: ", 0), 0u) << ssh.Error;
  EXPECT_TRUE(contains(ssh.Error, "netguard: address refused")) << ssh.Error;
}

TEST_F(ExecutorTest, LogExportJobDeliversItsBatch) {
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
  fakeservice::Collector collector;
  runlog::Logger log = runlog::New();
  runnerjob::Result r = execute(R"({"_type":"test","mode":"test_log_export","logExport":{"type":"https",)"
                             R"("values":{"endpoint":")" + collector.Origin() + R"(/in"},"secrets":{},)"
                             R"("events":[{"id":"e1","timestamp":"2024-05-01T12:00:00Z","message":"m"}]}})",
                             true, log);
  (void)netguard::SetAllowedCIDRs({});
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.Data, R"({"delivered":1,"rejected":0})");
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_TRUE(contains(log.String(), "  log export: delivered 1 events\n")) << log.String();

  // This batch has no values or events, yet the unknown type is what gets reported.
  r = execute(R"({"_type":"test","mode":"test_log_export","logExport":{"type":"carrier_pigeon"}})", true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error,
            "this wendrel does not support the destination type carrier_pigeon; upgrade the runner to a build that does");
}

TEST_F(ExecutorTest, PayloadsThatDoNotOpenAreInternalFailures) {
  const std::string internal = "the runner could not open the job payload (internal error; the runner's log has the details)";
  Keys other;
  // Sealed to another key pair, so opening with keys_ fails; both entry points must give the same
  // answer.
  std::string box = seal(other.pub, kLocalTask);
  base::Context ctx = base::Context::Background();
  auto opened = runnerjob::OpenPayload(box, keys_.pub, keys_.priv);
  EXPECT_EQ(exec_.Execute(ctx, opened).Error, internal);
  EXPECT_EQ(exec_.ExecuteTest(ctx, opened).Error, internal);
  // Opens, but is not JSON of the right shape.
  EXPECT_EQ(execute(R"({"_type":"quennet_task","timeoutS":"soon"})", false).Error, internal);
  // A regular type sent as a test job: the mismatch counts as an internal failure, unlike an
  // unknown type in Execute.
  EXPECT_EQ(execute(R"({"_type":"quennet_task"})", true).Error, internal);
  EXPECT_EQ(execute("not json", false).Error, internal);
}

}  // namespace
}  // namespace wendrel::wendrel
