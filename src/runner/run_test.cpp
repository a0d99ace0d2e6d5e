#include "runner/run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "netguard/netguard.h"
#include "runner/runner_testing.h"
#include "tests/support/capturelogs.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;
using testing::FuncExecutor;
using testing::member;
using testing::waitUntil;

// A latch the test opens to let blocked executors return.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RunTest : public testing::RunnerTest {
 protected:
  RunTest() {
    cfg_.JobTimeout = 10s;
    cfg_.SentryEnabled = false;
    svc_.SetHeartbeatAnswer(R"({"maxConcurrent":0,"origin":"managed"})");
  }
  // Claims of one lane among the recorded requests.
  size_t claims(const std::string& lane) {
    size_t n = 0;
    for (auto& r : svc_.Requests(Route::Claim))
      if (r.QueryParam("purpose") == lane) ++n;
    return n;
  }
};

TEST_F(RunTest, FirstHeartbeats) {
  struct Case {
    const char* name;
    std::vector<int> failures;  // queued answers before 200
    size_t attempts;            // heartbeats before Run returns or goes on
    const char* errorPrefix;    // "" when the runner goes on
  } cases[] = {
      {"409 ends start-up at once", {409}, 1, "runner refused by server: postJSON /api/runner/heartbeat: server returned 409"},
      {"twelve failures", std::vector<int>(12, 500), 12, "initial heartbeat after 12 attempts: "},
      {"eleven failures then success", std::vector<int>(11, 500), 12, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ResetReplies();
    svc_.ClearRequests();
    svc_.SetHeartbeatAnswer(R"({"maxConcurrent":0,"origin":"managed"})");
    for (int st : tc.failures) svc_.QueueReply(Route::Heartbeat, Reply::With(st, "down"));
    testsupport::CaptureLogs logs;
    auto t0 = std::chrono::steady_clock::now();
    start();
    if (*tc.errorPrefix) {
      auto err = done_.get();
      // Every failure but a 409, the last one too, is followed by one poll interval.
      if (tc.failures[0] != 409) {
        EXPECT_GE(std::chrono::steady_clock::now() - t0, tc.attempts * 5ms);
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(tc.errorPrefix, 0), 0u) << err.message();
      EXPECT_EQ(svc_.Requests(Route::Heartbeat).size(), tc.attempts);
      // Every failure but a 409 is followed by one poll interval, the last one too.
      EXPECT_EQ(logs.count("initial heartbeat failed, retrying"), tc.failures[0] == 409 ? 0u : tc.attempts);
      EXPECT_TRUE(svc_.Requests(Route::Claim).empty());
    } else {
      ASSERT_TRUE(svc_.WaitFor(Route::Claim, 1, 5s));
      EXPECT_FALSE(stop());
      auto warns = logs.find("initial heartbeat failed, retrying");
      ASSERT_EQ(warns.size(), 11u);
      EXPECT_EQ(warns[10].attr("attempt"), "11");
    }
  }
}

TEST_F(RunTest, ContextEndingDuringFirstHeartbeatsReturnsTheCancellation) {
  svc_.SetReply(Route::Heartbeat, Reply::With(500));
  timings_.set([](RunnerTimings& t) { t.pollOverride = 1h; });
  start();
  ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, 1, 5s));
  auto err = stop();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled));
}

TEST_F(RunTest, ConcurrencySizing) {
  struct Case {
    int64_t override, answer, expected;
    std::chrono::seconds jobTimeout = 10s;  // configured
    const char* jobTimeoutText = "10s";     // the job runner's
  } cases[] = {{0, 0, 1},
               {3, 10, 3},
               {0, 4, 4},
               {0, int64_t{1} << 32, int64_t{1} << 32},
               {1, 0, 1, 0s, "2h0m0s"},
               {1, 0, 1, -5s, "2h0m0s"}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.override * 100 + tc.answer);
    svc_.ClearRequests();
    svc_.SetHeartbeatAnswer(R"({"maxConcurrent":)" + std::to_string(tc.answer) + R"(,"origin":"managed"})");
    cfg_.MaxConcurrent = tc.override;
    cfg_.JobTimeout = tc.jobTimeout;
    // The heartbeat task starts just before the sizing: its first tick must
    // not overtake the post-sizing heartbeat on a slow machine.
    cfg_.HeartbeatInterval = 300ms;
    testsupport::CaptureLogs logs;
    start();
    ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, 3, 5s));
    EXPECT_TRUE(waitUntil([&] { return claims("run") > 0; }));  // the sized gate has a free slot
    EXPECT_FALSE(stop());
    auto hb = svc_.Requests(Route::Heartbeat);
    EXPECT_EQ(member(hb[0].body, "effectiveConcurrency"), std::to_string(tc.override));
    EXPECT_EQ(member(hb[1].body, "effectiveConcurrency"), std::to_string(tc.expected));
    EXPECT_EQ(member(hb[2].body, "effectiveConcurrency"), std::to_string(tc.expected));  // later answers agree
    auto sized = logs.find("runner concurrency configured");
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0].attr("maxConcurrent"), std::to_string(tc.expected));
    EXPECT_EQ(sized[0].attr("envOverride"), std::to_string(tc.override));
    EXPECT_EQ(sized[0].attr("serverConfigured"), std::to_string(tc.answer));
    EXPECT_EQ(sized[0].attr("probeConcurrency"), "2");
    EXPECT_EQ(sized[0].attr("jobTimeout"), tc.jobTimeoutText);
    EXPECT_EQ(logs.count("runner concurrency changed"), 0u);
  }
}

// The largest intervals the configuration accepts (whole seconds whose
// nanoseconds fit 64 bits) must not overflow the clock: the heartbeat task
// and the lanes wait instead of spinning, a job still runs, and the runner
// still stops at once.
TEST_F(RunTest, LargestIntervalsWaitInsteadOfSpinning) {
  const std::chrono::nanoseconds largest = std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1000000000);
  cfg_.PollInterval = largest;
  cfg_.HeartbeatInterval = largest;
  cfg_.JobTimeout = largest;
  exec_->run = [](const base::Context& ctx, std::string_view) {
    // The job's deadline lies at the far end of the clock, not in the past.
    EXPECT_FALSE(ctx.Err());
    EXPECT_GT(ctx.Deadline().value_or(base::TimePoint::min()), base::Clock::now() + 24h);
    return runnerjob::Result{.Status = "success"};
  };
  svc_.AddJob(FakeJob{.JobID = "j1", .Type = "quennet_task", .Plaintext = R"({"_type":"quennet_task"})", .Lane = "run"});
  start();
  ASSERT_TRUE(svc_.WaitFor(Route::Result, 1, 5s));
  ASSERT_TRUE(waitUntil([&] { return claims("test") >= 1; }));
  std::this_thread::sleep_for(300ms);
  // The first heartbeat and the post-sizing one; the task's first tick is
  // ~292 years away.
  EXPECT_EQ(svc_.Requests(Route::Heartbeat).size(), 2u);
  EXPECT_LE(claims("run"), 2u);
  EXPECT_EQ(claims("test"), 1u);
  EXPECT_EQ(member(svc_.Requests(Route::Result)[0].body, "status"), "success");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(RunTest, FullRunGateStopsRunClaimsWhileTestClaimsGoOn) {
  cfg_.MaxConcurrent = 1;
  Latch release;
  std::atomic<int> running{0};
  exec_->run = [&](const base::Context&, std::string_view) {
    ++running;
    release.wait();
    return runnerjob::Result{.Status = "success"};
  };
  svc_.AddJob(FakeJob{.JobID = "r1", .Type = "quennet_task", .Purpose = "run", .Plaintext = R"({"_type":"quennet_task"})", .Lane = "run"});
  start();
  ASSERT_TRUE(waitUntil([&] { return running.load() == 1; }));
  size_t runBefore = claims("run"), testBefore = claims("test");
  // The test lane keeps claiming while the full gate holds the run lane back.
  EXPECT_TRUE(waitUntil([&] { return claims("test") > testBefore + 3; }, 10s));
  EXPECT_EQ(claims("run"), runBefore);
  release.open();
  ASSERT_TRUE(svc_.WaitFor(Route::Result, 1, 5s));
  ASSERT_TRUE(waitUntil([&] { return claims("run") > runBefore; }));
  EXPECT_FALSE(stop());
}

TEST_F(RunTest, AtMostTwoTestJobsRunAtOnce) {
  cfg_.MaxConcurrent = 8;
  Latch release;
  std::atomic<int> running{0};
  exec_->test = [&](const base::Context&, std::string_view) {
    ++running;
    release.wait();
    return runnerjob::Result{.Status = "success"};
  };
  for (int i = 0; i < 3; ++i)
    svc_.AddJob(FakeJob{.JobID = "t" + std::to_string(i), .Type = "probe", .Purpose = "test", .Plaintext = "{}", .Lane = "test"});
  start();
  ASSERT_TRUE(waitUntil([&] { return running.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(svc_.PendingJobs(), 1u);
  release.open();
  ASSERT_TRUE(svc_.WaitFor(Route::Result, 3, 5s));
  EXPECT_FALSE(stop());
}

TEST_F(RunTest, ShutdownDrainsReportsUnfinishedJobsAndAnnounces) {
  Latch release;
  std::atomic<bool> started{false};
  exec_->run = [&](const base::Context&, std::string_view) {
    started = true;
    release.wait();  // ignores its context, as a stuck job would
    return runnerjob::Result{.Status = "success"};
  };
  svc_.AddJob(FakeJob{.JobID = "stuck", .Type = "quennet_task", .Plaintext = R"({"_type":"quennet_task"})", .Lane = "run"});
  testsupport::CaptureLogs logs;
  start();
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);  // the drain waited
  EXPECT_LT(took, 3s);
  auto rs = svc_.Requests(Route::Result);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].jobID, "stuck");
  EXPECT_EQ(member(rs[0].body, "status"), "failed");
  EXPECT_EQ(member(rs[0].body, "error"), "the runner shut down before this job finished");
  auto sd = svc_.Requests(Route::Shutdown);
  ASSERT_EQ(sd.size(), 1u);
  EXPECT_NE(member(sd[0].body, "replicaRef"), "");
  auto warn = logs.find("runner: shutting down with a job still running; reporting it failed so the server can release the slot");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attr("jobID"), "stuck");
  // The job was not cancelled: it finishes later and posts its own result.
  release.open();
  ASSERT_TRUE(svc_.WaitFor(Route::Result, 2, 5s));
  EXPECT_EQ(member(svc_.Requests(Route::Result)[1].body, "status"), "success");
}

TEST_F(RunTest, ShutdownWithoutJobsReturnsAtOnce) {
  // Both lanes wait out an hour-long poll after their first claim: the
  // shutdown must cut those waits short and skip the 20 s drain.
  timings_.set([](RunnerTimings& t) { t.pollOverride = 1h; });
  start();
  ASSERT_TRUE(svc_.WaitFor(Route::Claim, 2, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(svc_.Requests(Route::Shutdown).size(), 1u);
}

TEST_F(RunTest, PanicInAHeartbeatTickIsReportedAndHeartbeatsGoOn) {
  testsupport::CaptureLogs logs;
  start();
  ASSERT_TRUE(waitUntil([&] { return claims("test") >= 1; }, 30s));  // the heartbeat task runs
  const char* kRefused = "heartbeat refused: this replica is over the plan's max_replicas and will not be given work";
  logs.throwOnce(kRefused);  // the tick fails inside its own logging
  svc_.QueueReply(Route::Heartbeat, Reply::With(409, "over max_replicas"));
  ASSERT_TRUE(waitUntil([&] { return logs.count("panic recovered") >= 1; }, 30s));
  size_t beats = svc_.Requests(Route::Heartbeat).size();
  ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, beats + 2, 30s));
  EXPECT_FALSE(stop());
  auto panics = logs.find("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].attr("site"), "runner: heartbeat panicked");
  EXPECT_EQ(panics[0].attr("panic"), "log handler fault");
}

TEST_F(RunTest, LaterHeartbeatsResizeAndSurviveRefusals) {
  svc_.SetHeartbeatAnswer(R"({"maxConcurrent":4,"origin":"self_hosted"})");
  testsupport::CaptureLogs logs;
  start();
  ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, 3, 5s));
  // The test lane claims only after the post-sizing heartbeat: from here on
  // every heartbeat is one of the heartbeat task's.
  ASSERT_TRUE(waitUntil([&] { return claims("test") >= 1; }));
  svc_.QueueReply(Route::Heartbeat, Reply::With(409, "over max_replicas"));
  svc_.SetHeartbeatAnswer(R"({"maxConcurrent":2,"origin":"managed"})");
  const char* kRefused = "heartbeat refused: this replica is over the plan's max_replicas and will not be given work";
  ASSERT_TRUE(waitUntil([&] { return logs.count("runner concurrency changed") >= 1 && logs.count(kRefused) >= 1; }));
  size_t claimsNow = svc_.Requests(Route::Claim).size();
  ASSERT_TRUE(waitUntil([&] { return svc_.Requests(Route::Claim).size() > claimsNow + 2; }));
  EXPECT_FALSE(stop());
  auto changed = logs.find("runner concurrency changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].attr("maxConcurrent"), "2");
  EXPECT_EQ(changed[0].attr("previous"), "4");
  auto refused = logs.find(kRefused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::kError);
  EXPECT_TRUE(refused[0].has("sentry.skip"));
  // The origin went from self-hosted to managed: two changes logged.
  auto origin = logs.find("netguard mode set from server");
  ASSERT_EQ(origin.size(), 2u);
  EXPECT_EQ(origin[0].attr("privateNetworksAllowed"), "true");
  EXPECT_EQ(origin[1].attr("privateNetworksAllowed"), "false");
  EXPECT_FALSE(netguard::PrivateNetworksAllowed());
}

TEST_F(RunTest, ListenerOnAPortInUseIsLoggedAndTheRunnerGoesOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  cfg_.HTTPAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  testsupport::CaptureLogs logs;
  start();
  ASSERT_TRUE(waitUntil([&] { return logs.count("runner health server failed") == 1; }));
  size_t hb = svc_.Requests(Route::Heartbeat).size();
  ASSERT_TRUE(svc_.WaitFor(Route::Heartbeat, hb + 2, 5s));  // still heartbeating
  EXPECT_EQ(logs.count("runner health listener started"), 1u);
  EXPECT_FALSE(stop());
  ::close(fd);
}

}  // namespace
}  // namespace wendrel::runner
