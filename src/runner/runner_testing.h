// Test helpers shared by the supervision and main-loop tests: executors
// driven by functions, readers of the fake service's records, and the
// fixtures that put a runner piece in front of the stand-in service.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/json.h"
#include "runner/config.h"
#include "runner/run.h"
#include "runner/serverclient.h"
#include "runner/supervise.h"
#include "runner/timings.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/testutil.h"

namespace wendrel::runner::testing {

using namespace std::chrono_literals;

// An executor whose two operations run the given functions, which get the
// opened payload's type tag.
class FuncExecutor : public runnerjob::Executor, public runnerjob::TestExecutor {
 public:
  using Fn = std::function<runnerjob::Result(const base::Context&, std::string_view)>;
  Fn run, test;
  runnerjob::Result Execute(const base::Context& ctx, runnerjob::OpenedPayload& payload) override {
    return run ? run(ctx, payload.Type()) : runnerjob::Result{.Status = "success"};
  }
  runnerjob::Result ExecuteTest(const base::Context& ctx, runnerjob::OpenedPayload& payload) override {
    return test ? test(ctx, payload.Type()) : runnerjob::Result{.Status = "success"};
  }
};

// An executor without test support.
class RunOnlyExecutor : public runnerjob::Executor {
 public:
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload&) override {
    return runnerjob::Result{.Status = "success"};
  }
};

// The process's intervals, restored when it goes; set() changes them
// meanwhile.
class SavedTimings {
 public:
  SavedTimings() : saved_(Timings()) {}
  ~SavedTimings() { SetTimings(saved_); }
  SavedTimings(const SavedTimings&) = delete;
  SavedTimings& operator=(const SavedTimings&) = delete;
  void set(const std::function<void(RunnerTimings&)>& f) {
    RunnerTimings t = Timings();
    f(t);
    SetTimings(t);
  }

 private:
  RunnerTimings saved_;
};

// Shortened intervals for a test, restored afterwards.
class ShortTimings : public SavedTimings {
 public:
  ShortTimings() {
    set([](RunnerTimings& t) {
      t.ackRetryWait = 10ms;
      t.statusPoll = 20ms;
      t.pusherTick = 10ms;
      t.pusherPostTimeout = 500ms;
      t.resultRetryWait = 10ms;
      t.drainWait = 200ms;
      t.drainReportTimeout = 2s;
      t.shutdownNoticeTimeout = 2s;
      t.listenerShutdown = 200ms;
    });
  }
};

// A member of a JSON body as text ("" when absent).
inline std::string member(const std::string& body, std::string_view key) { return testsupport::Member(body, key); }

// testsupport::WaitUntil with the runner tests' 5 s limit.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds d = 5000ms) {
  return testsupport::WaitUntil(cond, d);
}

inline runnerjob::Key toKey(const std::array<uint8_t, 32>& a) { return a; }

// The stand-in service, short intervals, and a service client of it under
// the given replica ref.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(const std::string& replicaRef = "r") {
    ReplicaInfo replica;
    replica.Ref = replicaRef;
    client_ = std::make_shared<serverClient>(svc_.URL(), "plvr_test", replica);
  }

  ShortTimings timings_;
  fakeservice::FakeService svc_;
  std::shared_ptr<serverClient> client_;
};

// A job runner on the service client, with a fresh key pair, a function
// executor for both operations and a gate of ten slots.
class JobTest : public ServiceTest {
 protected:
  explicit JobTest(const std::string& replicaRef = "r") : ServiceTest(replicaRef) {
    jr_.ctx = base::Context::Background();
    jr_.client = client_;
    jr_.exec = exec_;
    jr_.testExec = exec_;
    jr_.jobTimeout = 10s;
  }
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_box_keypair(pub_.data(), priv_.data());
    jr_.pub = pub_;
    jr_.priv = priv_;
  }
  void TearDown() override { joinJobTasksForTest(); }

  // A claimed job whose payload is sealed to `sealTo` (the runner's own
  // public key by default).
  ClaimedJob job(std::string id, std::string plaintext = R"({"_type":"quennet_task"})", std::string purpose = "run",
                 std::string claimToken = "", const runnerjob::Key* sealTo = nullptr) {
    ClaimedJob j;
    j.JobID = std::move(id);
    j.Type = "quennet_task";
    j.Purpose = std::move(purpose);
    j.ClaimToken = claimToken.empty() ? "tok-" + j.JobID : std::move(claimToken);
    j.Payload = fakeservice::FakeService::SealBase64(sealTo ? *sealTo : pub_, plaintext);
    return j;
  }

  // Starts the job and waits until its task has ended.
  void runJob(const ClaimedJob& j) {
    ASSERT_TRUE(gate_->tryAcquire());
    jr_.startJob(gate_, j);
    jr_.jobs->Wait();
    joinJobTasksForTest();  // the slot is released after the job count drops
  }

  runnerjob::Key pub_{}, priv_{};
  std::shared_ptr<FuncExecutor> exec_ = std::make_shared<FuncExecutor>();
  jobRunner jr_;
  std::shared_ptr<gate> gate_ = std::make_shared<gate>(10);
};

// The whole runner (Run) against the stand-in service, with a function
// executor; start() runs it on a thread and stop() cancels it and returns
// its outcome.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    cfg_.ServerURL = svc_.URL();
    cfg_.APIKey = "plvr_test_key";
    cfg_.PollInterval = 5ms;
    cfg_.HeartbeatInterval = 20ms;
    cfg_.HTTPAddr = "";
  }
  ~RunnerTest() override {
    (void)stop();  // a test that cares checks the outcome itself
    joinJobTasksForTest();
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx] { return runner::Run(ctx, exec_, nullptr, cfg_); });
  }
  base::Error stop() {
    if (!done_.valid()) return {};
    cancel_();
    return done_.get();
  }

  ShortTimings timings_;
  fakeservice::FakeService svc_;
  Config cfg_;
  std::shared_ptr<FuncExecutor> exec_ = std::make_shared<FuncExecutor>();
  base::CancelFunc cancel_;
  std::future<base::Error> done_;
};

}  // namespace wendrel::runner::testing
