/*
 * Checks result posting against a fake service, using the requests it received and the log records
 * written, since postResult returns nothing. One table covers acceptance, refusal and retry;
 * separate tests cover a context that ends between attempts and running without an error tracker.
 */
#include "runner/postresult.h"

#include <gtest/gtest.h>

#include "runner/runner_testing.h"
#include "tests/support/capturelogs.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;
using testing::member;

// The job carries just the two values the tests look for in each request: its ID and its claim
// token.
class PostResultTest : public testing::ServiceTest {
 protected:
  PostResultTest() {
    job_.JobID = "j1";
    job_.ClaimToken = "tok";
  }
  ClaimedJob job_;
};

TEST_F(PostResultTest, RetriesAndRefusals) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // queued answers, then 200
    size_t posts;
    size_t retryWarnings;
    const char* finalError;  // error-level message, "" for none
    bool skip;               // the final record carries sentry.skip
  } cases[] = {
      {"accepted", {}, 1, 0, "", false},
      {"409 not retried", {409}, 1, 0, "runner: server refused this result; not retrying", true},
      {"400 not retried", {400}, 1, 0, "runner: server refused this result; not retrying", true},
      {"503 then accepted", {503}, 2, 1, "", false},
      {"503 three times", {503, 503, 503}, 3, 2, "runner: post result failed, giving up", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake service lives for the whole test, so replies and requests left by the previous case
    // would upset this one's counts.
    svc_.ResetReplies();
    svc_.ClearRequests();
    // Replies are used up in order. With {503}, the first post fails and the second gets the
    // default 200: two posts and one warning.
    for (int st : tc.statuses) svc_.QueueReply(Route::Result, Reply::With(st, "nope"));
    // Created inside the loop, so each case counts only its own records.
    testsupport::CaptureLogs logs;
    postResult(base::Context::Background(), *client_, job_, runnerjob::Failed("boom"));
    auto posts = svc_.Requests(Route::Result);
    ASSERT_EQ(posts.size(), tc.posts);
    for (auto& p : posts) {
      EXPECT_EQ(p.jobID, "j1");
      EXPECT_EQ(member(p.body, "claimToken"), "tok");
      EXPECT_EQ(member(p.body, "error"), "boom");
    }
    auto warns = logs.find("runner: post result failed, retrying");
    ASSERT_EQ(warns.size(), tc.retryWarnings);
    // Warnings number the attempt that just failed, starting at 1. Three failures give "1" and
    // "2"; the third is reported by the final error.
    for (size_t i = 0; i < warns.size(); ++i) EXPECT_EQ(warns[i].attr("attempt"), std::to_string(i + 1));
    size_t errors = 0;
    for (auto& r : logs.records()) {
      if (r.level < logging::kError) continue;
      ++errors;
      EXPECT_EQ(r.msg, tc.finalError);
      EXPECT_EQ(r.has("sentry.skip"), tc.skip);
      if (tc.skip) {
        // Refusal cases queue a single status, so the first entry is the one that ended the
        // attempts.
        EXPECT_EQ(r.attr("status"), std::to_string(tc.statuses[0]));
      }
      if (std::string(tc.finalError) == "runner: post result failed, giving up") {
        EXPECT_EQ(r.attr("attempts"), "3");
      }
    }
    // The loop above checks what an error says; this checks that there is exactly one, or none
    // when the result was accepted.
    EXPECT_EQ(errors, std::string(tc.finalError).empty() ? 0u : 1u);
  }
}

TEST_F(PostResultTest, ContextEndingDuringTheWaitStopsTheAttempts) {
  // The 5 s wait outlasts the 100 ms context by far, so the context ends during the first wait.
  // Returning within 2 s proves that the wait was cut short.
  timings_.set([](RunnerTimings& t) { t.resultRetryWait = 5s; });
  svc_.SetReply(Route::Result, Reply::With(503));
  testsupport::CaptureLogs logs;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto t0 = std::chrono::steady_clock::now();
  postResult(ctx, *client_, job_, runnerjob::Result{.Status = "success"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(svc_.Requests(Route::Result).size(), 1u);
  auto ended = logs.find("runner: context ended before this result could be posted");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].attr("attempt"), "1");
  // The record must name the failed post's error, not merely that the context ended.
  EXPECT_NE(ended[0].attr("error").find("503"), std::string::npos);
}

TEST_F(PostResultTest, WithoutTrackerNoTransaction) {
  // A precondition: with a tracker bound, startJobTransaction would take its other path.
  ASSERT_FALSE(logging::SentryBound());
  auto txn = startJobTransaction(base::Context::Background(), job_);
  EXPECT_FALSE(txn.active);
  // Callers need not check `active` first, because `finish` can be called either way.
  txn.finish();
  stampJobOutcome(txn.ctx, runnerjob::Failed(""));  // nothing to stamp, nothing breaks
}

}  // namespace
}  // namespace wendrel::runner
