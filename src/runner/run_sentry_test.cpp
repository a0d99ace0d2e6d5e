// The runner service binding the error tracker from a heartbeat answer (a
// process-wide, once-only binding, hence a test program of its own).
#include <gtest/gtest.h>

#include "logging/log.h"
#include "runner/run.h"
#include "runner/runner_testing.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;

constexpr const char* kAnswerWithTracker =
    R"({"maxConcurrent":1,"origin":"managed","sentry":{"environment":"test","tracesSampleRate":0,)"
    R"("runnerId":"rid-1","runnerName":"runner one","tenantId":"","tenantSlug":"acme"}})";

class RunSentryTest : public testing::RunnerTest {
 protected:
  base::Error runUntil(const std::function<bool()>& cond) {
    start();
    bool ok = testing::waitUntil(cond);
    auto err = stop();
    joinJobTasksForTest();
    EXPECT_TRUE(ok);
    return err;
  }
};

// Runs first: nothing is bound yet in this process.
TEST_F(RunSentryTest, SwitchedOffBindsNothing) {
  svc_.SetHeartbeatAnswer(kAnswerWithTracker);
  cfg_.SentryEnabled = false;
  EXPECT_FALSE(runUntil([&] { return svc_.Requests(Route::Heartbeat).size() >= 3; }));
  EXPECT_FALSE(logging::SentryBound());
  EXPECT_TRUE(svc_.Requests(Route::SentryEnvelope).empty());
}

TEST_F(RunSentryTest, BindsOnceAndSendsThroughTheTunnel) {
  logging::Setup("json", "info");  // the process logger, which fans out to the tracker
  svc_.SetHeartbeatAnswer(R"({"maxConcurrent":1,"origin":"managed"})");  // no settings yet
  cfg_.SentryEnabled = true;
  bool sawUnbound = false;
  EXPECT_FALSE(runUntil([&] {
    if (svc_.Requests(Route::Heartbeat).size() < 3) return false;
    if (!sawUnbound) {
      sawUnbound = !logging::SentryBound();
      svc_.SetHeartbeatAnswer(kAnswerWithTracker);  // a later answer binds
      return false;
    }
    if (!logging::SentryBound()) return false;
    // A warning record reaches the tracker as a log entry.
    logging::Warn("runner sentry test warning", {{"error", base::New("synthetic")}});
    return true;
  }));
  EXPECT_TRUE(sawUnbound);
  EXPECT_TRUE(logging::SentryBound());
  // The flush at the end of Run sent what was queued, through the service.
  auto envs = svc_.Requests(Route::SentryEnvelope);
  ASSERT_FALSE(envs.empty());
  bool found = false;
  for (auto& e : envs) {
    EXPECT_EQ(e.Header("Authorization"), "Bearer plvr_test_key");
    EXPECT_FALSE(e.HasHeader("X-Sentry-Auth"));
    if (e.body.find("runner sentry test warning") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace wendrel::runner
