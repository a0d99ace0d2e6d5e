/*
 * Drives the pusher through the operations newLogPusher returns, with a recording poster in place
 * of the service. That poster waits, so posts run on pooled threads while the test thread writes,
 * and the recorder guards its list with a lock. Tests that need ticks use intervals of 1 or 5 ms;
 * those that want only the final post use an hour, so no tick falls due first. The finished list
 * is read after stop, when no post is in flight. The last two tests run several writers at once
 * and rebuild the text from the posts.
 */
#include "runner/pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runlog/runlog.h"
#include "runner/runner_testing.h"
#include "runner/timings.h"
#include "tests/support/testutil.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;

struct Post {
  std::string chunk;
  bool replace;
  int64_t seq;
};

// Records every post; `fail` decides per call (1-based) whether it fails and
// `hook` may block a call.
class Recorder {
 public:
  // Runs with mu_ held, after the post is recorded: a failed call still counts for waitFor, and a
  // function set here must not call back into the recorder.
  std::function<bool(int call)> fail = [](int) { return false; };
  // Runs with mu_ released and before the post is recorded, so a hook may block or write to the
  // pusher while the test still reads posts. It is read without a lock, so set it before there is
  // text to post.
  std::function<void(const base::Context&, int call)> hook;

  // The returned poster captures this, so the recorder must outlive the pusher's posts; the tests
  // declare it before the pusher.
  LogPoster poster() {
    return [this](const base::Context& ctx, const std::string& job, const std::string& chunk, bool replace,
                  int64_t seq) -> base::Error {
      int call;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The number is taken on entry, but the post is listed only after the hook: a blocked call
        // has a number and no entry yet.
        call = ++calls_;
        EXPECT_EQ(job, "job-1");
      }
      if (hook) hook(ctx, call);
      std::lock_guard<std::mutex> l(mu_);
      // The entry appears before the outcome reaches the pusher, so waitFor can return while a
      // failure is still unhandled.
      posts_.push_back({chunk, replace, seq});
      cv_.notify_all();
      return fail(call) ? base::New("postJSON /api/runner/jobs/job-1/log: server returned 503: down") : base::Error();
    };
  }
  // Waits until at least n posts are recorded.
  bool waitFor(size_t n, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock<std::mutex> l(mu_);
    // A timeout gives false, so a missing post fails the test instead of hanging it.
    return cv_.wait_for(l, d, [&] { return posts_.size() >= n; });
  }
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<Post> posts_;
};

class PusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // startPost reads this timeout for each post, so it is set before a test creates its pusher.
    timings_.set([](RunnerTimings& t) { t.pusherPostTimeout = 100ms; });
  }
  testing::SavedTimings timings_;
};

TEST_F(PusherTest, NothingWrittenNothingPosted) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  // Several 5 ms ticks pass; each finds an empty buffer, for which startPost returns false without
  // calling the poster.
  std::this_thread::sleep_for(30ms);
  ops.stop();
  EXPECT_TRUE(rec.posts().empty());
}

TEST_F(PusherTest, OneIntervalIsOneChunkAndFinalFlushOnStop) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", std::chrono::hours(1));
  ops.append("a\n");
  ops.append("b\n");
  ops.append("c\n");
  ops.stop();  // the final flush posts what was appended just before
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].chunk, "a\nb\nc\n");
  EXPECT_FALSE(p[0].replace);
  EXPECT_EQ(p[0].seq, 1);
}

TEST_F(PusherTest, SequenceNumbersCountNonEmptyPosts) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  ops.append("one\n");
  ASSERT_TRUE(rec.waitFor(1));
  // startPost returns on an empty buffer before it raises seq_, so these ticks use up no numbers
  // and the next text still gets 2.
  std::this_thread::sleep_for(20ms);  // empty intervals post nothing
  ops.append("two\n");
  ASSERT_TRUE(rec.waitFor(2));
  ops.stop();
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].chunk, "one\n");
  EXPECT_EQ(p[0].seq, 1);
  EXPECT_EQ(p[1].chunk, "two\n");
  EXPECT_EQ(p[1].seq, 2);
}

TEST_F(PusherTest, RewriteWithinIntervalReplacesAndKeepsLaterText) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", std::chrono::hours(1));
  ops.append("pw=hunter2\n");
  // Drops the buffered secret and sets replace_. The append that follows leaves the flag set, so
  // both texts go out as one replacement.
  ops.rewrite("pw=••••\n");
  ops.append("after\n");
  ops.stop();
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].chunk, "pw=••••\nafter\n");
  EXPECT_TRUE(p[0].replace);
  EXPECT_EQ(p[0].seq, 1);
}

TEST_F(PusherTest, FailedAppendIsNotRetriedAndLeavesAGap) {
  Recorder rec;
  rec.fail = [](int call) { return call == 1; };
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  ops.append("lost\n");
  ASSERT_TRUE(rec.waitFor(1));
  ops.append("kept\n");
  ASSERT_TRUE(rec.waitFor(2));
  ops.stop();
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].chunk, "kept\n");
  EXPECT_FALSE(p[1].replace);
  // The number rises when a post starts, not when it succeeds: the lost chunk used 1, so this one
  // has 2.
  EXPECT_EQ(p[1].seq, 2);
}

TEST_F(PusherTest, FailedRewriteIsSentAgainWithTextAppendedSince) {
  Recorder rec;
  rec.fail = [](int call) { return call == 1; };
  std::atomic<bool> appended{false};
  // The hook needs the operations, which exist only after the poster is handed over. The pointer
  // is filled in before rewrite supplies the first text, so no post can see it null.
  LogPusherOps* opsp = nullptr;
  rec.hook = [&](const base::Context&, int call) {
    if (call == 1) {
      // startPost has already emptied the buffer, so this lands there alone; when the post fails,
      // posted() puts the failed text in front of it and marks the whole as a replacement.
      opsp->append("later\n");  // arrives while the rewrite is being posted
      appended = true;
    }
  };
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  opsp = &ops;
  ops.rewrite("masked ••••\n");
  ASSERT_TRUE(rec.waitFor(2));
  ops.stop();
  auto p = rec.posts();
  ASSERT_GE(p.size(), 2u);
  EXPECT_TRUE(appended);
  EXPECT_EQ(p[0].chunk, "masked ••••\n");
  EXPECT_TRUE(p[0].replace);
  EXPECT_EQ(p[1].chunk, "masked ••••\nlater\n");
  EXPECT_TRUE(p[1].replace);
  EXPECT_EQ(p[1].seq, 2);
}

TEST_F(PusherTest, NewerRewriteWinsOverAFailedOne) {
  Recorder rec;
  rec.fail = [](int call) { return call == 1; };
  LogPusherOps* opsp = nullptr;
  rec.hook = [&](const base::Context&, int call) {
    // Sets replace_ again while the first rewrite is in flight, so posted() discards the failed
    // text instead of putting it in front of the newer one.
    if (call == 1) opsp->rewrite("second ••••\n");
  };
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  opsp = &ops;
  ops.rewrite("first ••••\n");
  ASSERT_TRUE(rec.waitFor(2));
  ops.stop();
  auto p = rec.posts();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[1].chunk, "second ••••\n");
  EXPECT_TRUE(p[1].replace);
}

TEST_F(PusherTest, SilentServiceDelaysStopByAtMostThePostDeadline) {
  Recorder rec;
  // Returns once PostOnPool's 100 ms deadline ends the context; only then is the post recorded.
  rec.hook = [](const base::Context& ctx, int) { ctx.Wait(); };  // never answers
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  ops.append("x\n");
  ASSERT_TRUE(rec.waitFor(1));
  // Either a tick or the final post may carry this text; both ways there are two posts.
  ops.append("y\n");
  auto t0 = std::chrono::steady_clock::now();
  ops.stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s);  // the post in progress and the final post, 100 ms each
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].chunk, "y\n");
}

// A stop while a tick's post is in progress: the final post waits for it,
// so posts never overlap and their numbers follow the order they were made.
TEST_F(PusherTest, FinalPostWaitsForATickPostInProgress) {
  Recorder rec;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inPost{0};
  std::atomic<bool> overlapped{false};
  rec.hook = [&](const base::Context&, int call) {
    // fetch_add returns the count before the addition, so anything but 0 means another post is
    // still inside the hook.
    if (inPost.fetch_add(1) != 0) overlapped = true;
    if (call == 1) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
    }
    inPost.fetch_sub(1);
  };
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  ops.append("first\n");
  // Without this wait the first tick could take both texts as one chunk, and there would be no
  // post in progress to test.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inPost.load() == 1; }));
  ops.append("last\n");
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    ops.stop();
    stopped = true;
  });
  // Gives stop time to reach its wait. The hook ignores the context, so the post's 100 ms deadline
  // cannot release it either.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());  // still waiting for the tick's post
  EXPECT_EQ(rec.posts().size(), 0u);
  {
    std::lock_guard<std::mutex> l(mu);
    // Changed under mu so that the hook cannot miss it between checking the condition and going to
    // sleep.
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_FALSE(overlapped.load());
  auto p = rec.posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].chunk, "first\n");
  EXPECT_EQ(p[0].seq, 1);
  EXPECT_EQ(p[1].chunk, "last\n");
  EXPECT_EQ(p[1].seq, 2);
}

TEST_F(PusherTest, StopTwiceIsHarmless) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", 5ms);
  ops.append("z");
  ops.stop();
  // Finds stopping_ and finalDone_ set and returns without starting a post.
  ops.stop();
  EXPECT_EQ(rec.posts().size(), 1u);
}

// Many writers at once: every appended piece reaches the service exactly
// once and in each writer's own order.
TEST_F(PusherTest, ConcurrentWritersLoseNothing) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", 1ms);
  constexpr int kWriters = 4, kLines = 500;
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w)
    ws.emplace_back([&, w] {
      // Each line is one append call; split over two calls, it could be mixed with another
      // writer's text.
      for (int i = 0; i < kLines; ++i) ops.append(std::to_string(w) + ":" + std::to_string(i) + "\n");
    });
  for (auto& t : ws) t.join();
  ops.stop();
  std::string all;
  int64_t lastSeq = 0;
  for (auto& p : rec.posts()) {
    // Posts never overlap, so the recorded order is the sending order and the numbers must run 1,
    // 2, 3 without a gap.
    EXPECT_EQ(p.seq, lastSeq + 1);
    lastSeq = p.seq;
    all += p.chunk;
  }
  std::vector<int> next(kWriters, 0);
  size_t pos = 0;
  int count = 0;
  while (pos < all.size()) {
    auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    int w = std::stoi(line.substr(0, line.find(':')));
    int i = std::stoi(line.substr(line.find(':') + 1));
    // For the line "2:17", w is 2 and i is 17, so next[2] must be 17; a lost, repeated or
    // reordered line breaks the match.
    EXPECT_EQ(i, next[w]++);
    ++count;
  }
  // Catches lines missing from a writer's end, which the order check cannot see.
  EXPECT_EQ(count, kWriters * kLines);
}

// The run log feeding the pusher from several writers while secrets arrive:
// the service's copy, rebuilt from the posts (append or replace), ends equal
// to the run log's own text, and no secret appears in any post made after
// it was added.
TEST_F(PusherTest, RunLogAndPusherUnderConcurrentWriters) {
  Recorder rec;
  auto ops = newLogPusher(rec.poster(), "job-1", 1ms);
  auto log = runlog::New(ops.append);
  log.OnRemask(ops.rewrite);
  constexpr int kWriters = 4, kLines = 300;
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w)
    ws.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0)
          log.LineText("writer " + std::to_string(w) + " token-" + std::to_string(i % 7));
        else
          log.Write("out " + std::to_string(w) + " token-" + std::to_string(i % 7) + "\n");
      }
    });
  std::thread secrets([&] {
    // The seven secrets cover every i % 7 the writers use, so by the end each token in the log is
    // a secret.
    for (int i = 0; i < 7; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      log.AddSecrets({"token-" + std::to_string(i)});
    }
  });
  for (auto& t : ws) t.join();
  secrets.join();
  ops.stop();
  std::string copy;
  for (auto& p : rec.posts()) {
    // A replacement discards everything rebuilt so far; other chunks are added at the end.
    if (p.replace)
      copy = p.chunk;
    else
      copy += p.chunk;
  }
  EXPECT_EQ(copy, log.String());
  EXPECT_EQ(copy.find("token-"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::runner
