// A local script job through the real binary against a service that answers
// slowly, hangs or cancels: the job's log posts and status polls must hold up
// neither the script's timing, nor its drain, nor each other, nor the
// cancellation. Real seconds (labelled slow); the runner's intervals are
// shortened (log pusher 250 ms, status poll 750 ms) and the service's delays
// scaled with them, which keeps every ordering the behaviour depends on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/runnerproc.h"
#include "tests/support/testutil.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;
using testsupport::Member;
using testsupport::WaitUntil;
using Runner = testsupport::RunnerProcess;

constexpr auto kPusher = 250ms;
constexpr auto kStatusPoll = 750ms;
// The script: seven lines a quarter of a second apart (1.75 s of its own).
constexpr const char* kTicks = "for i in 1 2 3 4 5 6 7; do echo tick; sleep 0.25; done";
constexpr double kTicksSeconds = 1.75;

std::string scriptTask(const std::string& script) {
  std::string s = R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555",)"
                  R"("taskId":"11111111-2222-3333-4444-666666666666","taskName":"t","execMode":"local",)"
                  R"("scriptSource":"inline","timeoutS":60,"script":)";
  base::json::AppendString(s, script);
  return s + "}";
}

Reply delayed(std::string body, Clock::duration d) {
  Reply r = Reply::With(200, std::move(body));
  r.delay = d;
  return r;
}

// Runs one job `id` with `script` on a runner against `svc`.
std::unique_ptr<Runner> startJob(FakeService& svc, const std::string& id, const std::string& script) {
  auto r = std::make_unique<Runner>(
      svc.URL(), std::map<std::string, std::string>{
                     {"PLV_RUNNER_TEST_TIMINGS", "poll=20ms,heartbeat=50ms,ack=20ms,status=750ms,pusher=250ms,"
                                                 "result=20ms,drain=300ms,listener=200ms"}});
  EXPECT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  svc.AddJob(FakeJob{.JobID = id, .Type = "quennet_task", .Plaintext = scriptTask(script), .Lane = "run"});
  return r;
}

// The seconds of "completed in %s" in a posted result's service log.
double completedIn(const fakeservice::RecordedRequest& result) {
  std::string log = Member(result.body, "serviceLog");
  size_t at = log.find("completed in ");
  if (at == std::string::npos) return -1;
  std::string text = log.substr(at + 13, log.find('\n', at) - at - 13);
  if (text.size() < 2 || text.back() != 's' || text[text.size() - 2] == 'm') return -1;
  return std::stod(text.substr(0, text.size() - 1));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest gap between log posts that arrived while the script ran.
Clock::duration longestLogGap(FakeService& svc, Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::time_point> at{from};
  for (auto& l : svc.Requests(Route::Log))
    if (l.at > from && l.at < to) at.push_back(l.at);
  at.push_back(to);
  Clock::duration gap{0};
  for (size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
  return gap;
}

Clock::time_point ackAt(FakeService& svc) {
  auto acks = svc.Requests(Route::Ack);
  return acks.empty() ? Clock::time_point{} : acks[0].at;
}

// Status answers that take ten pusher intervals: the log keeps
// its interval, and a background child that holds the output open ends the
// run one drain (2 s) after the script, with the script's own elapsed time.
TEST(SlowService, SlowStatusAnswersHoldUpNeitherLogPostsNorTheDrain) {
  FakeService svc;
  svc.SetReply(Route::JobStatus, delayed(R"({"status":"running"})", 10 * kPusher));
  auto r = startJob(svc, "slow-status", std::string("sleep 30 & ") + kTicks);
  ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 20s)) << r->output();
  auto result = svc.Requests(Route::Result)[0];
  EXPECT_EQ(Member(result.body, "status"), "success");
  double took = completedIn(result);
  EXPECT_GE(took, kTicksSeconds + 2.0) << result.body;
  EXPECT_LE(took, kTicksSeconds + 2.0 + 0.2) << result.body;
  // While the script wrote a line every quarter second, a post went out
  // every interval.
  Clock::time_point start = ackAt(svc);
  EXPECT_LE(longestLogGap(svc, start + kPusher, start + std::chrono::milliseconds(1750)), kPusher + 200ms);
  // Polls were sent (and answered slowly) meanwhile.
  EXPECT_GE(svc.Requests(Route::JobStatus).size(), 1u);
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s).value_or(-1), 0);
}

// A status request that never answers (until its own 15 s limit) does not
// stretch the job: the result comes at the script's end.
TEST(SlowService, HangingStatusRequestDoesNotStretchTheJob) {
  FakeService svc;
  Reply hang = Reply::With(200, R"({"status":"running"})");
  hang.hang = true;
  svc.SetReply(Route::JobStatus, hang);
  auto r = startJob(svc, "hang", kTicks);
  ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 10s)) << r->output();
  auto result = svc.Requests(Route::Result)[0];
  double took = completedIn(result);
  EXPECT_GE(took, kTicksSeconds) << result.body;
  EXPECT_LE(took, kTicksSeconds + 0.2) << result.body;
  EXPECT_LT(seconds(result.at - ackAt(svc)), kTicksSeconds + 1.0);
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s).value_or(-1), 0);
}

// Log posts that take four intervals each: the status poll is still sent
// on time and the elapsed time is the script's own.
TEST(SlowService, SlowLogPostsDoNotDelayTheStatusPoll) {
  FakeService svc;
  svc.SetReply(Route::Log, delayed("", 4 * kPusher));
  auto r = startJob(svc, "slow-log", kTicks);
  ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 20s)) << r->output();
  auto polls = svc.Requests(Route::JobStatus);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_LE(polls[0].at - ackAt(svc), kStatusPoll + 150ms);
  auto result = svc.Requests(Route::Result)[0];
  double took = completedIn(result);
  EXPECT_GE(took, kTicksSeconds) << result.body;
  EXPECT_LE(took, kTicksSeconds + 0.2) << result.body;
  // Posts never overlap and keep their order.
  auto logs = svc.Requests(Route::Log);
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(Member(logs[i].body, "seq"), std::to_string(i + 1));
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s).value_or(-1), 0);
}

// The service cancels at the first poll while log posts take almost five
// intervals: the script is stopped at that poll, not after the posts queued
// behind it ("remote task cancelled (after %s)" in the final log post
// carries the time it ran). The job then still makes its final log post
// after the one in flight, as the order of the final flushes requires.
TEST(SlowService, CancellationTakesEffectAtTheFirstPollDespiteSlowLogPosts) {
  FakeService svc;
  svc.SetJobStatus("cancel", "cancelled");
  svc.SetReply(Route::Log, delayed("", 4 * kPusher + 200ms));
  auto r = startJob(svc, "cancel", "while true; do echo tick; sleep 0.25; done");
  ASSERT_TRUE(WaitUntil([&] { return !r->records("job context ended; skipping result post").empty(); }, 20s))
      << r->output();
  auto polls = svc.Requests(Route::JobStatus);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_LE(polls[0].at - ackAt(svc), kStatusPoll + 150ms);
  std::string log;
  for (auto& l : svc.Requests(Route::Log)) log += Member(l.body, "chunk");
  const std::string mark = "remote task cancelled (after ";
  size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  std::string text = log.substr(at + mark.size(), log.find(')', at) - at - mark.size());
  double ran = text.size() > 2 && text.substr(text.size() - 2) == "ms" ? std::stod(text) / 1000 : std::stod(text);
  EXPECT_LE(ran, seconds(kStatusPoll) + 0.3) << text;
  EXPECT_TRUE(svc.Requests(Route::Result).empty());
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrel
