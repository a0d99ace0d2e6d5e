// The runner service through the real binary: a child process of
// `wendrel` against the stand-in service on loopback, its intervals
// shortened with PLV_RUNNER_TEST_TIMINGS, its process log read as JSON lines
// from its standard output. The binary is WENDREL_BINARY (from the build),
// or the path in the environment variable of that name.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/runnerproc.h"
#include "tests/support/testutil.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;
using testsupport::Member;
using testsupport::WaitUntil;
using Runner = testsupport::RunnerProcess;

// A local script task (the stand-in reports the runner self-hosted).
std::string scriptTask(const std::string& script) {
  std::string s = R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555",)"
                  R"("taskId":"11111111-2222-3333-4444-666666666666","taskName":"t","execMode":"local",)"
                  R"("scriptSource":"inline","timeoutS":60,"script":)";
  base::json::AppendString(s, script);
  return s + "}";
}

size_t claimsOf(FakeService& svc, const std::string& lane) {
  size_t n = 0;
  for (auto& r : svc.Requests(Route::Claim))
    if (r.QueryParam("purpose") == lane) ++n;
  return n;
}

TEST(RunnerBinary, TwelveFailedFirstHeartbeatsEndWithStatus1) {
  FakeService svc;
  svc.SetReply(Route::Heartbeat, Reply::With(503, "down"));
  auto t0 = std::chrono::steady_clock::now();
  Runner r(svc.URL(), {});
  ASSERT_TRUE(r.started());
  auto st = r.wait(20s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 1);
  // Every failure, the twelfth too, is followed by one poll interval (20 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 12 * 20ms);
  EXPECT_EQ(svc.Requests(Route::Heartbeat).size(), 12u);
  EXPECT_EQ(r.records("initial heartbeat failed, retrying").size(), 12u);
  auto failed = r.records("startup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Member(failed[0], "error").rfind("initial heartbeat after 12 attempts: ", 0), 0u) << failed[0];
}

// A server URL that Go's parser refuses (a blank in its password) fails at
// start-up, naming the URL redacted; no heartbeat is sent and no line of
// the process log shows the password.
TEST(RunnerBinary, ServerURLWithUnreadablePasswordFailsAtStartupRedacted) {
  FakeService svc;
  const std::string url = svc.URL();  // http://127.0.0.1:port
  Runner r("http://runner:pa ss-Qz7@" + url.substr(7), {});
  ASSERT_TRUE(r.started());
  auto st = r.wait(20s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 1);
  EXPECT_TRUE(svc.Requests(Route::Heartbeat).empty());
  const std::string out = r.output();
  EXPECT_EQ(out.find("Qz7"), std::string::npos) << out;
  // The logger is not set up yet: the line is in the text format.
  EXPECT_NE(out.find("ERROR startup failed error=\"PLV_RUNNER_SERVER_URL is not a valid URL: parse "
                     "\\\"http://runner:xxxxx@" +
                     url.substr(7) + "\\\": net/url: invalid userinfo\""),
            std::string::npos)
      << out;
}

TEST(RunnerBinary, FirstHeartbeatAnswered409EndsAtOnce) {
  FakeService svc;
  svc.SetReply(Route::Heartbeat, Reply::With(409, "over max_replicas"));
  Runner r(svc.URL(), {});
  auto st = r.wait(10s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(svc.Requests(Route::Heartbeat).size(), 1u);
  auto failed = r.records("startup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Member(failed[0], "error").rfind("runner refused by server: ", 0), 0u);
}

TEST(RunnerBinary, ConcurrencySizing) {
  struct Case {
    const char* override;  // PLV_RUNNER_CONCURRENCY, "" for unset
    int answer;
    int expected;
  } cases[] = {{"", 0, 1}, {"3", 10, 3}, {"", 4, 4}};
  for (auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.override) + "/" + std::to_string(tc.answer));
    FakeService svc;
    svc.SetHeartbeatAnswer(R"({"maxConcurrent":)" + std::to_string(tc.answer) + R"(,"origin":"self_hosted"})");
    std::map<std::string, std::string> env;
    if (*tc.override) env["PLV_RUNNER_CONCURRENCY"] = tc.override;
    // The heartbeat task starts just before the sizing: its first tick must
    // not overtake the post-sizing heartbeat on a slow machine.
    env["PLV_RUNNER_TEST_TIMINGS"] = "poll=20ms,heartbeat=500ms";
    Runner r(svc.URL(), env);
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 2, 10s));
    r.signal(SIGTERM);
    auto st = r.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    auto hb = svc.Requests(Route::Heartbeat);
    EXPECT_EQ(Member(hb[0].body, "effectiveConcurrency"), *tc.override ? tc.override : "0");
    EXPECT_EQ(Member(hb[1].body, "effectiveConcurrency"), std::to_string(tc.expected));
  }
}

TEST(RunnerBinary, FullRunGateThenShutdownDrainsAndReports) {
  FakeService svc;
  svc.SetHeartbeatAnswer(R"({"maxConcurrent":1,"origin":"self_hosted"})");
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  svc.AddJob(FakeJob{.JobID = "long", .Type = "quennet_task", .Plaintext = scriptTask("sleep 30"), .Lane = "run"});
  ASSERT_TRUE(svc.WaitFor(Route::Ack, 1, 10s)) << r.output();
  size_t run0 = claimsOf(svc, "run"), test0 = claimsOf(svc, "test");
  // Test claims go on while the full run gate holds run claims back.
  EXPECT_TRUE(WaitUntil([&] { return claimsOf(svc, "test") > test0 + 3; }, 10s));
  EXPECT_EQ(claimsOf(svc, "run"), run0);
  r.signal(SIGTERM);
  auto st = r.wait(10s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 0);
  // The drain reports the job failed first. The job is not cancelled: when
  // its script is killed on the way out it may still post its own result
  // before the process ends.
  auto rs = svc.Requests(Route::Result);
  ASSERT_GE(rs.size(), 1u);
  EXPECT_LE(rs.size(), 2u);
  EXPECT_EQ(Member(rs[0].body, "error"), "the runner shut down before this job finished");
  EXPECT_EQ(Member(rs.back().body, "status"), "failed");
  EXPECT_EQ(svc.Requests(Route::Shutdown).size(), 1u);
  EXPECT_EQ(r.records("shutdown complete").size(), 1u);
}

TEST(RunnerBinary, AcknowledgementAttempts) {
  struct Case {
    const char* name;
    std::vector<int> acks;
    size_t expectAcks;
    bool result;
  } cases[] = {{"two failures then success", {503, 503}, 3, true}, {"409", {409}, 1, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService svc;
    for (int s : tc.acks) svc.QueueReply(Route::Ack, Reply::With(s, "x"));
    Runner r(svc.URL(), {});
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
    svc.AddJob(FakeJob{.JobID = "a", .Type = "quennet_task", .Plaintext = scriptTask("echo hi"), .Lane = "run"});
    ASSERT_TRUE(svc.WaitFor(Route::Ack, tc.expectAcks, 10s));
    if (tc.result) {
      ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 10s)) << r.output();
      EXPECT_EQ(Member(svc.Requests(Route::Result)[0].body, "status"), "success");
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(svc.Requests(Route::Result).empty());
    }
    EXPECT_EQ(svc.Requests(Route::Ack).size(), tc.expectAcks);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  }
}

TEST(RunnerBinary, CancelledRegularJobPostsNoResult) {
  FakeService svc;
  svc.SetJobStatus("c", "cancelled");
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  svc.AddJob(FakeJob{.JobID = "c", .Type = "quennet_task", .Plaintext = scriptTask("sleep 30"), .Lane = "run"});
  ASSERT_TRUE(WaitUntil([&] { return !r.records("job context ended; skipping result post").empty(); })) << r.output();
  EXPECT_TRUE(svc.Requests(Route::Result).empty());
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  EXPECT_TRUE(svc.Requests(Route::Result).empty());
}

TEST(RunnerBinary, RefusedResultIsNotRetried) {
  for (int status : {400, 409}) {
    SCOPED_TRACE(status);
    FakeService svc;
    svc.SetReply(Route::Result, Reply::With(status, "refused"));
    Runner r(svc.URL(), {});
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
    svc.AddJob(FakeJob{.JobID = "x", .Type = "quennet_task", .Plaintext = scriptTask("true"), .Lane = "run"});
    ASSERT_TRUE(WaitUntil([&] { return !r.records("runner: server refused this result; not retrying").empty(); }))
        << r.output();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(svc.Requests(Route::Result).size(), 1u);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  }
}

TEST(RunnerBinary, TestJobResultIsPosted) {
  FakeService svc;
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  std::string task = scriptTask("echo never-run");
  svc.AddJob(FakeJob{.JobID = "probe", .Type = "test", .Purpose = "test",
                     .Plaintext = R"({"_type":"test","mode":"test_quennet_task","quennet":)" + task + "}",
                     .Lane = "test"});
  ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 10s)) << r.output();
  auto rs = svc.Requests(Route::Result);
  EXPECT_EQ(rs[0].jobID, "probe");
  EXPECT_EQ(Member(rs[0].body, "status"), "success") << rs[0].body;
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrel
