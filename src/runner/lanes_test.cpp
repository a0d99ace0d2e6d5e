#include "runner/lanes.h"

#include <gtest/gtest.h>

#include <future>

#include "runner/runnertest_test.h"
#include "runner/testlog_test.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;

class LaneTest : public ::testing::Test {
 protected:
  LaneTest() {
    ReplicaInfo replica;
    replica.Ref = "r";
    client_ = std::make_shared<serverClient>(svc_.URL(), "plvr_test", replica);
    jr_.client = client_;
    jr_.exec = std::make_shared<testing::FuncExecutor>();
    jr_.jobTimeout = 10s;
  }
  // Runs the lane for `d`, then stops it.
  void runFor(const std::shared_ptr<gate>& g, base::Duration d, base::Duration poll) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    jr_.ctx = ctx;
    auto lane = std::async(std::launch::async, [&, ctx = ctx] { runLane(g, ctx, "run", poll, *client_, jr_); });
    std::this_thread::sleep_for(d);
    cancel();
    lane.get();
    jr_.jobs->Wait();
    joinJobTasksForTest();
  }
  testing::ShortTimings timings_;
  FakeService svc_;
  std::shared_ptr<serverClient> client_;
  jobRunner jr_;
};

TEST_F(LaneTest, NoJobReleasesTheSlotAndWaitsOnePollInterval) {
  auto g = std::make_shared<gate>(1);
  runFor(g, 100ms, 20ms);
  size_t n = svc_.Requests(Route::Claim).size();
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 7u);  // one claim per poll interval, not back to back
  EXPECT_EQ(g->inUse(), 0);
  for (auto& r : svc_.Requests(Route::Claim)) EXPECT_EQ(r.QueryParam("purpose"), "run");
}

TEST_F(LaneTest, ClaimErrorsWarnOncePerPass) {
  svc_.SetReply(Route::Claim, Reply::With(500, "broken"));
  testing::CaptureLogs logs;
  auto g = std::make_shared<gate>(1);
  runFor(g, 100ms, 20ms);
  size_t claims = svc_.Requests(Route::Claim).size();
  auto warns = logs.find("claim error");
  ASSERT_GE(warns.size(), 3u);
  EXPECT_GE(warns.size() + 1, claims);  // the last claim may be cut short by the stop
  EXPECT_EQ(warns[0].attr("lane"), "run");
  EXPECT_EQ(warns[0].attr("error"), "claim: server returned 500: broken");
  EXPECT_EQ(g->inUse(), 0);
}

TEST_F(LaneTest, FullGateSendsNoClaim) {
  auto g = std::make_shared<gate>(1);
  ASSERT_TRUE(g->tryAcquire());
  runFor(g, 60ms, 10ms);
  EXPECT_TRUE(svc_.Requests(Route::Claim).empty());
  EXPECT_EQ(g->inUse(), 1);
}

TEST_F(LaneTest, BacklogIsClaimedBackToBack) {
  for (int i = 0; i < 5; ++i)
    svc_.AddJob(fakeservice::FakeJob{.JobID = "b" + std::to_string(i), .Type = "t", .PayloadBase64 = "AAAA"});
  auto g = std::make_shared<gate>(10);
  runFor(g, 150ms, 1h);  // a poll wait would outlast the test: only back-to-back claims get the jobs
  EXPECT_EQ(svc_.PendingJobs(), 0u);
  EXPECT_EQ(svc_.Requests(Route::Claim).size(), 6u);  // five jobs, then one 204
}

}  // namespace
}  // namespace wendrel::runner
