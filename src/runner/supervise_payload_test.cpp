// The payload's way from the claim to the executor: opened once by the
// supervision, with the runner's keys, and handed over opened.
#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>

#include "runner/runner_testing.h"
#include "runner/supervise.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Route;
using testing::member;

// Records what each operation was handed.
class RecordingExecutor : public runnerjob::Executor, public runnerjob::TestExecutor {
 public:
  struct Call {
    bool test = false;
    std::string peekError, type, taskName, testError, testMode;
  };
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload& p) override { return record(false, p); }
  runnerjob::Result ExecuteTest(const base::Context&, runnerjob::OpenedPayload& p) override { return record(true, p); }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  runnerjob::Result record(bool test, runnerjob::OpenedPayload& p) {
    Call c;
    c.test = test;
    if (auto e = p.PeekError()) c.peekError = e.message();
    c.type = p.Type();
    if (auto* t = p.Task()) c.taskName = t->TaskName;
    if (auto e = p.ErrorAs(runnerjob::kTypeTest)) c.testError = e.message();
    if (auto* t = p.Test()) c.testMode = t->Mode;
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(c);
    return runnerjob::Result{.Status = "success"};
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

class SupervisePayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_box_keypair(pub_.data(), priv_.data());
    ReplicaInfo replica;
    replica.Ref = "replica-1";
    jr_.ctx = base::Context::Background();
    jr_.client = std::make_shared<serverClient>(svc_.URL(), "plvr_test", replica);
    jr_.exec = exec_;
    jr_.testExec = exec_;
    jr_.pub = pub_;
    jr_.priv = priv_;
    jr_.jobTimeout = 10s;
    gate_->setLimit(10);
  }
  void TearDown() override { joinJobTasksForTest(); }

  void run(const std::string& plaintext, const std::string& purpose, const runnerjob::Key* sealTo = nullptr) {
    ClaimedJob j;
    j.JobID = "j-" + std::to_string(++n_);
    j.Type = "quennet_task";
    j.Purpose = purpose;
    j.ClaimToken = "tok";
    j.Payload = FakeService::SealBase64(sealTo ? *sealTo : pub_, plaintext);
    ASSERT_TRUE(gate_->tryAcquire());
    jr_.startJob(gate_, j);
    jr_.jobs->Wait();
    joinJobTasksForTest();
  }

  testing::ShortTimings timings_;
  FakeService svc_;
  runnerjob::Key pub_{}, priv_{};
  std::shared_ptr<RecordingExecutor> exec_ = std::make_shared<RecordingExecutor>();
  jobRunner jr_;
  std::shared_ptr<gate> gate_ = std::make_shared<gate>(0);
  int n_ = 0;
};

TEST_F(SupervisePayloadTest, ExecutorGetsThePayloadOpenedWithTheRunnersKeys) {
  run(R"({"_type":"quennet_task","taskName":"nightly"})", "run");
  run(R"({"_type":"test","mode":"test_log_export"})", "run");  // a test by its payload
  run(R"({"_type":"quennet_task","taskName":"t"})", "test");   // a test by its purpose
  runnerjob::Key otherPub{}, otherPriv{};
  crypto_box_keypair(otherPub.data(), otherPriv.data());
  run(R"({"_type":"test","mode":"test_log_export"})", "run", &otherPub);  // opens nowhere: a regular job
  run(R"({"_type":"test","mode":"test_log_export"})", "test", &otherPub);

  auto calls = exec_->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_FALSE(calls[0].test);
  EXPECT_EQ(calls[0].type, "quennet_task");
  EXPECT_EQ(calls[0].taskName, "nightly");
  EXPECT_TRUE(calls[1].test);
  EXPECT_EQ(calls[1].testMode, "test_log_export");
  EXPECT_TRUE(calls[2].test);
  EXPECT_EQ(calls[2].testError, "runnerjob: payload type mismatch: got \"quennet_task\", want test");
  const std::string failed = "runnerjob: decryption failed (wrong key or tampered ciphertext)";
  EXPECT_FALSE(calls[3].test);
  EXPECT_EQ(calls[3].peekError, failed);
  EXPECT_TRUE(calls[4].test);
  EXPECT_EQ(calls[4].testError, failed);
  EXPECT_EQ(svc_.Requests(Route::Result).size(), 5u);
}

}  // namespace
}  // namespace wendrel::runner
