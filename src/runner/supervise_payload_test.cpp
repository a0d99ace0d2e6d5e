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
  // What one call saw. A string stays empty when the payload gave no error or no such view, so a
  // test can tell a missing view from a filled one.
  struct Call {
    bool test = false;
    std::string peekError, type, taskName, testError, testMode;
  };
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload& p) override { return record(false, p); }
  runnerjob::Result ExecuteTest(const base::Context&, runnerjob::OpenedPayload& p) override { return record(true, p); }
  // Returns a copy made under the lock, so a test can index it while job threads may still record.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  // Asks the payload for every view, whichever operation was called, so a payload handed to the
  // wrong one shows up in the record. The lock covers only the shared list.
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

class SupervisePayloadTest : public testing::JobTest {
 protected:
  // One object serves both roles, so regular and test jobs land in a single list in call order,
  // told apart by `test`.
  SupervisePayloadTest() : JobTest("replica-1") {
    jr_.exec = rec_;
    jr_.testExec = rec_;
  }

  // Ids count up from "j-1", so no two jobs of a test share one. A non-null `sealTo` seals the
  // payload to that key.
  void run(const std::string& plaintext, const std::string& purpose, const runnerjob::Key* sealTo = nullptr) {
    runJob(job("j-" + std::to_string(++n_), plaintext, purpose, "tok", sealTo));
  }

  std::shared_ptr<RecordingExecutor> rec_ = std::make_shared<RecordingExecutor>();
  int n_ = 0;
};

TEST_F(SupervisePayloadTest, ExecutorGetsThePayloadOpenedWithTheRunnersKeys) {
  run(R"({"_type":"quennet_task","taskName":"nightly"})", "run");
  run(R"({"_type":"test","mode":"test_log_export"})", "run");  // a test by its payload
  run(R"({"_type":"quennet_task","taskName":"t"})", "test");   // a test by its purpose
  // The runner never gets `otherPriv`, so what is sealed to `otherPub` cannot be opened with its
  // own keys.
  runnerjob::Key otherPub{}, otherPriv{};
  crypto_box_keypair(otherPub.data(), otherPriv.data());
  run(R"({"_type":"test","mode":"test_log_export"})", "run", &otherPub);  // opens nowhere: a regular job
  run(R"({"_type":"test","mode":"test_log_export"})", "test", &otherPub);

  auto calls = rec_->calls();
  // Asserts rather than expects, since the indexing below would run past a shorter list.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_FALSE(calls[0].test);
  EXPECT_EQ(calls[0].type, "quennet_task");
  EXPECT_EQ(calls[0].taskName, "nightly");
  EXPECT_TRUE(calls[1].test);
  EXPECT_EQ(calls[1].testMode, "test_log_export");
  EXPECT_TRUE(calls[2].test);
  // The purpose alone made this a test job; the type mismatch reaches the executor as an error of
  // the payload.
  EXPECT_EQ(calls[2].testError, "runnerjob: payload type mismatch: got \"quennet_task\", want test");
  const std::string failed = "runnerjob: decryption failed (wrong key or tampered ciphertext)";
  // Calls 3 and 4 carry the same unreadable payload, so only the purpose separates them: "run"
  // goes to Execute, "test" to ExecuteTest.
  EXPECT_FALSE(calls[3].test);
  EXPECT_EQ(calls[3].peekError, failed);
  EXPECT_TRUE(calls[4].test);
  EXPECT_EQ(calls[4].testError, failed);
  // One result per job, including the two whose payload did not open.
  EXPECT_EQ(svc_.Requests(Route::Result).size(), 5u);
}

}  // namespace
}  // namespace wendrel::runner
