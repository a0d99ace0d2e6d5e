#include "wendrel/executor.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "netguard/netguard.h"
#include "runlog/runlog.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/guardstate.h"

namespace wendrel::wendrel {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct Keys {
  runnerjob::Key pub{}, priv{};
  Keys() {
    if (sodium_init() < 0) abort();
    crypto_box_keypair(pub.data(), priv.data());
  }
};

std::string seal(const runnerjob::Key& pub, const std::string& plaintext) {
  std::string box(plaintext.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(plaintext.data()),
                  plaintext.size(), pub.data());
  return box;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { guard_.AllowPrivateNetworks(true); }

  runnerjob::Result execute(const std::string& json, bool test, runlog::Logger log = runlog::New()) {
    base::Context ctx = runlog::With(base::Context::Background(), log);
    std::string box = seal(keys_.pub, json);
    return test ? exec_.ExecuteTest(ctx, box, keys_.pub, keys_.priv) : exec_.Execute(ctx, box, keys_.pub, keys_.priv);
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
  EXPECT_TRUE(contains(r.ServiceLog, "\nhi from the task\n")) << r.ServiceLog;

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
    EXPECT_EQ(r.ServiceLog, "");
    EXPECT_FALSE(r.ExitCode);
    EXPECT_EQ(log.String(), "");
  }
}

TEST_F(ExecutorTest, OutboundJob) {
  ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
  fakeservice::HttpServer srv([](const fakeservice::RecordedRequest&) { return fakeservice::Reply::With(202); });
  srv.Start();
  runnerjob::Result r =
      execute(R"({"_type":"quennet_outbound","url":")" + srv.URL() + R"(/in","body":{"x":[1, 2]}})", false);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.OutputPath, "webhook 202");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].body, R"({"x":[1, 2]})");
}

TEST_F(ExecutorTest, TestJobsByMode) {
  runnerjob::Result r =
      execute(std::string(R"({"_type":"test","mode":"test_quennet_task","quennet":)") + kLocalTask + "}", true);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_TRUE(contains(r.ServiceLog, "  testing remote task \"hello\" (exec local)\n")) << r.ServiceLog;
  EXPECT_FALSE(contains(r.ServiceLog, "hi from"));

  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"_type":"test","mode":"test_quennet_task"})", "quennet task test carries no task payload"},
      {R"({"_type":"test","mode":""})", "unsupported test mode for wendrel: "},
      {R"({"_type":"test","mode":"test_log_export"})", "log export job carries no batch"},
      {R"({"_type":"test","mode":"test_log_export","logExport":null})", "log export job carries no batch"},
      {R"({"_type":"test","mode":"test_log_export","logExport":{"type":"loki"}})",
       "unsupported test mode for wendrel: test_log_export"},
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

TEST_F(ExecutorTest, PayloadsThatDoNotOpenAreInternalFailures) {
  const std::string internal = "the runner could not open the job payload (internal error; the runner's log has the details)";
  Keys other;
  std::string box = seal(other.pub, kLocalTask);
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(exec_.Execute(ctx, box, keys_.pub, keys_.priv).Error, internal);
  EXPECT_EQ(exec_.ExecuteTest(ctx, box, keys_.pub, keys_.priv).Error, internal);
  // Opens, but is not JSON of the right shape.
  EXPECT_EQ(execute(R"({"_type":"quennet_task","timeoutS":"soon"})", false).Error, internal);
  EXPECT_EQ(execute(R"({"_type":"quennet_task"})", true).Error, internal);
  EXPECT_EQ(execute("not json", false).Error, internal);
}

}  // namespace
}  // namespace wendrel::wendrel
