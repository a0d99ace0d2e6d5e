/*
 * Runs real threads through Task and WaitGroup to check naming, joining, waits bounded by a
 * context, and the way an escaping exception ends the process. Captured locals are declared before
 * the tasks that use them, so the joining destructors finish while those locals still exist. Short
 * sleeps widen the timing windows, and results are read after a join or a wait.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;

// Asks about the calling thread, so it has to run inside the task body.
std::string threadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(Task, RunsNamedAndJoins) {
  // Plain variables suffice because they are read only after Join, which orders the thread's
  // writes before the reads.
  std::string name;
  bool ran = false;
  Task t("log-pusher-job-123456", [&] {
    name = threadName();
    ran = true;
  });
  EXPECT_TRUE(t.joinable());
  t.Join();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(ran);
  EXPECT_EQ(name, "log-pusher-job-");  // the kernel keeps 15 bytes
  t.Join();                             // a second join is harmless
}

TEST(Task, DestructorAndMoveAssignmentJoin) {
  std::atomic<int> done{0};
  {
    Task a("a", [&] {
      std::this_thread::sleep_for(20ms);
      done++;
    });
    Task b("b", [&] { done++; });
    a = std::move(b);  // joins the first task
    // Only the first task is certain to have finished here; the second, now owned by a, is joined
    // at the end of the block.
    EXPECT_GE(done.load(), 1);
  }
  EXPECT_EQ(done.load(), 2);
}

TEST(Task, JoinUntilGivesUpWhenContextEnds) {
  auto [stop, release] = WithCancel(Context::Background());
  // The task blocks on its own context, separate from the one that limits the wait.
  Task t("blocked", [stop = stop] { stop.Wait(); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(t.JoinUntil(ctx));
  EXPECT_TRUE(t.joinable());
  // This must come before the next wait, whose background context never ends.
  release();
  EXPECT_TRUE(t.JoinUntil(Context::Background()));
  EXPECT_FALSE(t.joinable());
}

TEST(Task, JoinUntilWithEndedContextStillJoinsFinishedTask) {
  std::atomic<bool> ran{false};
  Task t("quick", [&] { ran = true; });
  while (!ran) std::this_thread::yield();
  // The flag is set inside the body, slightly before the task is marked finished; the pause lets
  // that mark land, as an ended context allows no waiting.
  std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(t.JoinUntil(ctx));
}

TEST(TaskDeathTest, EscapingExceptionEndsProcessWithStatus2AndTaskName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t("exploder", [] { throw std::runtime_error("boom"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "panic: boom(.|\n)*exploder");
  // An int is not a std::exception, so this takes the catch-all path, which still reports the
  // task's name.
  EXPECT_EXIT(
      {
        Task t("thrower", [] { throw 42; });
        t.Join();
      },
      testing::ExitedWithCode(2), "thrower");
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 4; i++) {
    // Counted before the thread starts, or Wait could see zero too early.
    wg.Add();
    tasks.emplace_back("worker", [&] {
      std::this_thread::sleep_for(5ms);
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 4);
}

TEST(WaitGroup, WaitCtxReturnsWhenContextEnds) {
  WaitGroup wg;
  wg.Add(2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // Giving up leaves the count at 2, so the two Done calls below bring it to zero.
  EXPECT_FALSE(wg.WaitCtx(ctx));
  wg.Done();
  wg.Done();
  EXPECT_TRUE(wg.WaitCtx(Context::Background()));
  wg.Wait();  // zero: returns at once
}

TEST(WaitGroup, NegativeCounterIsAFault) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), std::logic_error);
}

}  // namespace
}  // namespace wendrel::base
