#include "runner/lanes.h"

#include <gtest/gtest.h>

#include <future>

#include "runner/runner_testing.h"
#include "tests/support/capturelogs.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;

class LaneTest : public testing::JobTest {
 protected:
  // Runs the lane until `done` holds (or `bound` passed), then stops it.
  // Returns whether `done` held. Waiting on a condition instead of a fixed
  // time keeps the tests true on a slow or throttled machine.
  bool runUntil(const std::shared_ptr<gate>& g, base::Duration poll, const std::function<bool()>& done,
                std::chrono::milliseconds bound = 10s) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    jr_.ctx = ctx;
    auto lane = std::async(std::launch::async, [&, ctx = ctx] { runLane(g, ctx, "run", poll, *client_, jr_); });
    bool ok = testing::waitUntil(done, bound);
    cancel();
    lane.get();
    jr_.jobs->Wait();
    joinJobTasksForTest();
    return ok;
  }
  size_t claims() const { return svc_.Requests(Route::Claim).size(); }
};

TEST_F(LaneTest, NoJobReleasesTheSlotAndWaitsOnePollInterval) {
  auto g = std::make_shared<gate>(1);
  ASSERT_TRUE(runUntil(g, 40ms, [&] { return claims() >= 4; }));
  auto rs = svc_.Requests(Route::Claim);
  // One claim per poll interval, never back to back. A slow machine only
  // stretches the gaps, so a lower bound holds anywhere.
  for (size_t i = 1; i < rs.size(); ++i) EXPECT_GE(rs[i].at - rs[i - 1].at, 35ms) << "claim " << i;
  EXPECT_EQ(g->inUse(), 0);
  for (auto& r : rs) EXPECT_EQ(r.QueryParam("purpose"), "run");
}

TEST_F(LaneTest, ClaimErrorsWarnOncePerPass) {
  svc_.SetReply(Route::Claim, Reply::With(500, "broken"));
  testsupport::CaptureLogs logs;
  auto g = std::make_shared<gate>(1);
  ASSERT_TRUE(runUntil(g, 20ms, [&] { return logs.find("claim error").size() >= 3; }));
  auto warns = logs.find("claim error");
  EXPECT_GE(warns.size() + 1, claims());  // the last claim may be cut short by the stop
  EXPECT_EQ(warns[0].attr("lane"), "run");
  EXPECT_EQ(warns[0].attr("error"), "claim: server returned 500: broken");
  EXPECT_EQ(g->inUse(), 0);
}

TEST_F(LaneTest, PanicInAPassIsReportedAndTheLaneGoesOn) {
  svc_.SetReply(Route::Claim, Reply::With(500, "broken"));
  testsupport::CaptureLogs logs;
  logs.throwOnce("claim error");  // the first pass fails inside its own logging
  auto g = std::make_shared<gate>(1);
  ASSERT_TRUE(runUntil(g, 5ms, [&] { return logs.count("claim error") >= 3; }));
  auto panics = logs.find("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].attr("site"), "runner: claim loop panicked");
  EXPECT_EQ(panics[0].attr("panic"), "log handler fault");
  EXPECT_EQ(panics[0].attr("lane"), "run");
  EXPECT_EQ(g->inUse(), 0);
}

TEST_F(LaneTest, FullGateSendsNoClaim) {
  auto g = std::make_shared<gate>(1);
  ASSERT_TRUE(g->tryAcquire());
  // Each pass would claim at once; a full gate must keep every pass from it.
  EXPECT_FALSE(runUntil(g, 10ms, [&] { return claims() > 0; }, 100ms));
  EXPECT_TRUE(svc_.Requests(Route::Claim).empty());
  EXPECT_EQ(g->inUse(), 1);
}

TEST_F(LaneTest, BacklogIsClaimedBackToBack) {
  for (int i = 0; i < 5; ++i)
    svc_.AddJob(fakeservice::FakeJob{.JobID = "b" + std::to_string(i), .Type = "t", .PayloadBase64 = "AAAA"});
  auto g = std::make_shared<gate>(10);
  // A poll wait would outlast the test: only back-to-back claims get the jobs.
  ASSERT_TRUE(runUntil(g, 1h, [&] { return svc_.PendingJobs() == 0 && claims() == 6; }));  // five jobs, then one 204
  EXPECT_EQ(claims(), 6u);
}

}  // namespace
}  // namespace wendrel::runner
