/*
 * Runs single jobs against a fake service and checks which requests reach it, in what order, and
 * what gets logged. A test scripts the executor through exec_->run or exec_->test, adjusts
 * replies, statuses or timeouts, runs the job and then reads back the recorded requests. Tests
 * that must act during a job or pass extra arguments call startJob themselves: they take a gate
 * slot first, then wait for the job group and join its tasks before they assert. The watcher and
 * the in-flight map are also tested directly, without a job.
 */
#include "runner/supervise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fetch/records.h"
#include "runlog/runlog.h"
#include "runner/postresult.h"
#include "runner/runner_testing.h"
#include "tests/support/capturelogs.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;
using testing::FuncExecutor;
using testing::member;
using testing::waitUntil;

class SuperviseTest : public testing::JobTest {
 protected:
  SuperviseTest() : JobTest("replica-1") {}

  std::vector<fakeservice::RecordedRequest> results() { return svc_.Requests(Route::Result); }
};

// The executor writes one line and returns at once, so the line has to be pushed out before the
// result instead of waiting for some later tick.
TEST_F(SuperviseTest, RegularJobPostsItsResultAfterTheFinalLogFlush) {
  exec_->run = [](const base::Context& ctx, std::string_view) {
    runlog::From(ctx).LineText("hello from the job");
    return runnerjob::Result{.Status = "success", .ServiceLog = runlog::From(ctx).String()};
  };
  runJob(job("j1"));
  auto rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].jobID, "j1");
  EXPECT_EQ(member(rs[0].body, "claimToken"), "tok-j1");
  EXPECT_EQ(member(rs[0].body, "status"), "success");
  // The log line was pushed, numbered, before the result was posted.
  auto all = svc_.Requests();
  int logAt = -1, resultAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    // Keeps the first log post but the last result post; routes are compared as ints because the
    // recorded request stores them that way.
    if (all[i].route == static_cast<int>(Route::Log) && logAt < 0) logAt = static_cast<int>(i);
    if (all[i].route == static_cast<int>(Route::Result)) resultAt = static_cast<int>(i);
  }
  ASSERT_GE(logAt, 0);
  EXPECT_LT(logAt, resultAt);
  EXPECT_EQ(member(all[logAt].body, "seq"), "1");
  EXPECT_NE(member(all[logAt].body, "chunk").find("hello from the job"), std::string::npos);
  // By the time the job is over its gate slot is free again and its in-flight entry is gone.
  EXPECT_EQ(gate_->inUse(), 0);
  EXPECT_EQ(jr_.inFlight->size(), 0u);
}

// At most three attempts are made, and a warning is logged only when another attempt follows. With
// {503, 500}, attempts 1 and 2 fail and warn, and attempt 3 gets the default 200, giving 3 acks, 2
// warnings and a run. With three 503s the last failure has no retry after it, so there are still 2
// warnings but no run. A 409 is final and is not retried.
TEST_F(SuperviseTest, AcknowledgementDecidesWhetherTheJobStarts) {
  struct Case {
    const char* name;
    std::vector<int> ackStatuses;  // answers in order, then 200
    size_t acks;
    bool runs;
    size_t retryWarnings;
  } cases[] = {
      {"first attempt", {}, 1, true, 0},
      {"two failures then success", {503, 500}, 3, true, 2},
      {"three failures", {503, 503, 503}, 3, false, 2},
      {"409 ends at once", {409}, 1, false, 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::CaptureLogs logs;
    // Replies and requests left from the previous row would upset the exact counts below.
    svc_.ResetReplies();
    svc_.ClearRequests();
    for (int st : tc.ackStatuses) svc_.QueueReply(Route::Ack, Reply::With(st, "no"));
    std::atomic<int> ran{0};
    exec_->run = [&](const base::Context&, std::string_view) {
      ++ran;
      return runnerjob::Result{.Status = "success"};
    };
    runJob(job("j-ack"));
    auto acks = svc_.Requests(Route::Ack);
    ASSERT_EQ(acks.size(), tc.acks);
    EXPECT_EQ(member(acks[0].body, "claimToken"), "tok-j-ack");
    EXPECT_EQ(ran.load(), tc.runs ? 1 : 0);
    EXPECT_EQ(results().size(), tc.runs ? 1u : 0u);
    auto warns = logs.find("runner: delivery confirmation failed, retrying");
    ASSERT_EQ(warns.size(), tc.retryWarnings);
    for (size_t i = 0; i < warns.size(); ++i) {
      // Attempts are numbered from 1, so the first warning names attempt 1.
      EXPECT_EQ(warns[i].attr("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warns[i].attr("of"), "3");
    }
    EXPECT_EQ(logs.count("runner: could not confirm receipt of this job; NOT starting it, so the server can safely "
                         "requeue it"),
              tc.runs ? 0u : 1u);
    // A job that was never started must give back its slot and its entry just like one that ran.
    EXPECT_EQ(gate_->inUse(), 0);
    EXPECT_EQ(jr_.inFlight->size(), 0u);
  }
}

// The executor blocks until its context ends, so the job can finish early only if the cancelled
// status seen at the service reaches that context.
TEST_F(SuperviseTest, ServiceCancellationEndsARegularJobWithoutResult) {
  testsupport::CaptureLogs logs;
  svc_.SetJobStatus("j-c", "cancelled");
  exec_->run = [](const base::Context& ctx, std::string_view) {
    ctx.Wait();  // a job that runs until it is stopped
    return runnerjob::Failed("killed");
  };
  auto t0 = std::chrono::steady_clock::now();
  runJob(job("j-c"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(logs.count("job cancelled server-side; aborting execution"), 1u);
  auto skipped = logs.find("job context ended; skipping result post");
  ASSERT_EQ(skipped.size(), 1u);
  // The reason separates a cancellation from a passed deadline, which would also suppress the
  // result.
  EXPECT_EQ(skipped[0].attr("reason"), "context canceled");
  EXPECT_EQ(skipped[0].attr("jobID"), "j-c");
}

// The watcher polls once per period while the job runs and not at all
// after its stop: no tick stays scheduled behind it.
TEST_F(SuperviseTest, CancellationWatcherPollsUntilStopped) {
  svc_.SetJobStatus("j-w", "running");
  auto [jobCtx, cancel] = base::WithCancel(base::Context::Background());
  // The watcher gets a cancel function for a separate context, so victim shows whether the watcher
  // fired it, independently of jobCtx.
  auto [victim, cancelVictim] = base::WithCancel(base::Context::Background());
  auto stop = watchJobCancellation(jobCtx, client_, "j-w", cancelVictim);
  // Three requests show that polling repeats, and that a status of "running" does not end it.
  ASSERT_TRUE(svc_.WaitFor(Route::JobStatus, 3, 5s));
  // jobCtx is still live here, so the silence checked below comes from stop() and not from an
  // ended context.
  stop();
  std::this_thread::sleep_for(50ms);  // a poll already under way may finish
  size_t n = svc_.Requests(Route::JobStatus).size();
  std::this_thread::sleep_for(200ms);  // ten periods
  EXPECT_EQ(svc_.Requests(Route::JobStatus).size(), n);
  EXPECT_FALSE(victim.IsDone());
  cancel();
}

// The executor returns normally but too late, and its failed Result is dropped. An exception
// thrown after the deadline is treated differently: see
// PanicInExecutorPostsInternalErrorEvenAfterTheDeadline.
TEST_F(SuperviseTest, JobPastItsDeadlinePostsNoResult) {
  jr_.jobTimeout = 50ms;
  exec_->run = [](const base::Context& ctx, std::string_view) {
    ctx.Wait();
    return runnerjob::Failed("");
  };
  runJob(job("j-t"));
  EXPECT_TRUE(results().empty());
}

TEST_F(SuperviseTest, RunnerShutdownDoesNotCancelAJob) {
  auto [rctx, cancelRunner] = base::WithCancel(base::Context::Background());
  jr_.ctx = rctx;
  std::atomic<bool> started{false};
  exec_->run = [&](const base::Context& ctx, std::string_view) {
    started = true;
    // Leaves time for cancelRunner() to take effect while the executor is still running; the
    // status then reports whether the job's own context was touched.
    std::this_thread::sleep_for(50ms);
    return runnerjob::Result{.Status = ctx.IsDone() ? "failed" : "success"};
  };
  ASSERT_TRUE(gate_->tryAcquire());
  jr_.startJob(gate_, job("j-s"));
  // Cancelling before the executor runs would test a different case, a shutdown ahead of the
  // start.
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  cancelRunner();
  // The executor's lambda refers to locals of this test, so the job has to be over before they go
  // out of scope.
  jr_.jobs->Wait();
  joinJobTasksForTest();
  auto rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(member(rs[0].body, "status"), "success");
}

// Either sign is enough to make a test job: the purpose, even with a task payload, or a payload
// whose _type is test, even with purpose run. Both executor hooks are set in each row, and the
// Data they return tells which one was called.
TEST_F(SuperviseTest, TestJobsGoToExecuteTest) {
  struct Case {
    const char* name;
    std::string purpose, plaintext;
    bool test;
  } cases[] = {
      {"purpose test", "test", R"({"_type":"quennet_task"})", true},
      {"run purpose, test payload", "run", R"({"_type":"test","mode":"quennet"})", true},
      {"run purpose, task payload", "run", R"({"_type":"quennet_task"})", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearRequests();
    exec_->run = [](const base::Context&, std::string_view) {
      return runnerjob::Result{.Status = "success", .Data = "run"};
    };
    exec_->test = [](const base::Context&, std::string_view) {
      return runnerjob::Result{.Status = "success", .Data = "test"};
    };
    runJob(job("j-p", tc.plaintext, tc.purpose));
    auto rs = results();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(member(rs[0].body, "data"), tc.test ? "test" : "run");
  }
}

// A missing test executor must give the service a failed result with a plain reason, not leave the
// job unanswered.
TEST_F(SuperviseTest, RunnerWithoutTestSupportFailsTestJobs) {
  jr_.testExec = nullptr;
  runJob(job("j-nt", R"({})", "test"));
  auto rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(member(rs[0].body, "status"), "failed");
  EXPECT_EQ(member(rs[0].body, "error"), "this runner cannot run test jobs");
}

// The order is the reverse of a regular job, whose log is flushed before its result goes out.
TEST_F(SuperviseTest, TestJobResultIsPostedAtOnceAndItsPusherStopsAtTaskEnd) {
  exec_->test = [](const base::Context& ctx, std::string_view) {
    runlog::From(ctx).LineText("probe line");
    return runnerjob::Result{.Status = "success"};
  };
  timings_.set([](RunnerTimings& t) { t.pusherTick = 1h; });  // only the final flush posts
  runJob(job("j-tp", "{}", "test"));
  auto all = svc_.Requests();
  int resultAt = -1, logAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].route == static_cast<int>(Route::Result)) resultAt = static_cast<int>(i);
    if (all[i].route == static_cast<int>(Route::Log)) logAt = static_cast<int>(i);
  }
  ASSERT_GE(resultAt, 0);
  ASSERT_GE(logAt, 0);
  EXPECT_LT(resultAt, logAt);  // the pusher stopped after the result, when the task ended
}

// Unlike a regular job, whose post is skipped once its context has ended, a test job still tries
// to post. That try fails on the ended context, and the single log entry with attempt 1 shows that
// no retry follows.
TEST_F(SuperviseTest, TestJobWhoseContextEndedFailsItsPostAtOnce) {
  testsupport::CaptureLogs logs;
  jr_.jobTimeout = 500ms;  // room for the acknowledgement on a slow machine
  exec_->test = [](const base::Context& ctx, std::string_view) {
    ctx.Wait();
    return runnerjob::Failed("");
  };
  auto t0 = std::chrono::steady_clock::now();
  runJob(job("j-te", "{}", "test"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(results().empty());  // the request never left
  auto ended = logs.find("runner: context ended before this result could be posted");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].attr("attempt"), "1");
}

// The space and the exclamation mark lie outside the base64 alphabet. The executor must not be
// called, yet the service still gets a result, with a fixed text that repeats nothing of the
// payload.
TEST_F(SuperviseTest, PayloadThatIsNotBase64FailsWithInternalFailure) {
  bool ran = false;
  exec_->run = [&](const base::Context&, std::string_view) {
    ran = true;
    return runnerjob::Result{.Status = "success"};
  };
  ClaimedJob j = job("j-b64");
  j.Payload = "not base64!";
  runJob(j);
  EXPECT_FALSE(ran);
  auto rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(member(rs[0].body, "error"),
            "the runner could not decode the job payload (internal error; the runner's log has the details)");
}

// The limit is 1 MiB inclusive: 1048576 bytes pass unchanged, while 1048577 bytes leave the field
// empty, not cut to size. The result itself is posted in both cases.
TEST_F(SuperviseTest, OversizedServiceLogIsEmptied) {
  for (size_t n : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(n);
    svc_.ClearRequests();
    exec_->run = [n](const base::Context&, std::string_view) {
      return runnerjob::Result{.Status = "success", .ServiceLog = std::string(n, 'x')};
    };
    runJob(job("j-big"));
    auto rs = results();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(member(rs[0].body, "serviceLog").size(), n == 1048576 ? n : 0u);
  }
}

// A returned Result is dropped after the deadline, but an exception must still be reported as a
// failure. The text of the exception does not reach the service, which sees only the fixed
// wording.
TEST_F(SuperviseTest, PanicInExecutorPostsInternalErrorEvenAfterTheDeadline) {
  testsupport::CaptureLogs logs;
  jr_.jobTimeout = 1s;  // room for the acknowledgement on a slow machine
  exec_->run = [](const base::Context& ctx, std::string_view) -> runnerjob::Result {
    runlog::From(ctx).LineText("before the fault");
    ctx.Wait();
    throw std::runtime_error("index out of range");
  };
  runJob(job("j-panic"));
  auto rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(member(rs[0].body, "status"), "failed");
  EXPECT_EQ(member(rs[0].body, "error"), "runner internal error");  // no tracker bound: no ref
  EXPECT_EQ(logs.count("panic recovered"), 1u);
  // The log pusher was stopped (final post) before the failure was posted.
  auto all = svc_.Requests();
  int logAt = -1, resultAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    // Keeps the last log post, so the comparison below shows that no log post at all came after
    // the failure.
    if (all[i].route == static_cast<int>(Route::Log)) logAt = static_cast<int>(i);
    if (all[i].route == static_cast<int>(Route::Result)) resultAt = static_cast<int>(i);
  }
  ASSERT_GE(logAt, 0);
  EXPECT_LT(logAt, resultAt);
}

TEST_F(SuperviseTest, ExternalRefReporterPostsTheHandle) {
  exec_->run = [](const base::Context& ctx, std::string_view) {
    auto* report = ExternalRefReporterFrom(ctx);
    // A missing reporter does not crash the executor; the test then fails below because no request
    // carries the handle.
    if (report) (*report)("ext-42");
    return runnerjob::Result{.Status = "success"};
  };
  runJob(job("j-ext"));
  bool found = false;
  // The handle travels in a request on the log route, not in the result.
  for (auto& r : svc_.Requests(Route::Log))
    if (member(r.body, "externalRef") == "ext-42") found = true;
  EXPECT_TRUE(found);
}

// The two extra arguments of startJob are the path of the stored body and a callback. The executor
// finds the path through its context, no acknowledgement is sent, and the callback runs exactly
// once.
TEST_F(SuperviseTest, WebhookJobSkipsTheAcknowledgementAndCarriesItsBody) {
  std::string seen;
  exec_->run = [&](const base::Context& ctx, std::string_view) {
    if (auto* p = ctx.Value(fetch::inboundBodyPathKey)) seen = *p;
    return runnerjob::Result{.Status = "success"};
  };
  std::atomic<int> completed{0};
  ASSERT_TRUE(gate_->tryAcquire());
  jr_.startJob(gate_, job("j-hook"), "/tmp/staged-body", [&] { ++completed; });
  // seen is a plain string written by the job's thread, so it may be read only after the tasks are
  // joined.
  jr_.jobs->Wait();
  joinJobTasksForTest();
  EXPECT_TRUE(svc_.Requests(Route::Ack).empty());
  EXPECT_EQ(seen, "/tmp/staged-body");
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(results().size(), 1u);
}

// Storing a job id again replaces the entry and returns a new tag. Removing "same" with the old
// tag therefore does nothing and the entry with token "new" stays; only the new tag removes it.
// Without the tag, a late end of the older task would drop the entry of the job still running.
TEST(InFlightMap, TaskRemovesOnlyItsOwnEntry) {
  inFlightMap m;
  ClaimedJob a;
  a.JobID = "same";
  a.ClaimToken = "old";
  uint64_t oldTag = m.store(a);
  a.ClaimToken = "new";
  uint64_t newTag = m.store(a);
  m.remove("same", oldTag);  // the older task ends after the newer one started
  auto snap = m.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ClaimToken, "new");
  m.remove("same", newTag);
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace wendrel::runner
