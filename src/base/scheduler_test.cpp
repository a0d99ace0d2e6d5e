/*
 * Exercises the scheduler against the real clock, with delays of tens of milliseconds. Work
 * records its name in a Trace from the scheduler's thread while the test thread blocks in waitFor,
 * then compares the recorded order. Where something must not run, the test sleeps past its due
 * time before looking.
 */
#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;

// Records the order work ran in and lets a test wait for a count.
struct Trace {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(std::move(s));
    cv.notify_all();
  }
  bool waitFor(size_t n, Duration d = 5s) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate is tested before blocking, so work that ran before this call still counts. The
    // timeout only bounds a failing test.
    return cv.wait_for(l, d, [&] { return ran.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu);
    // Returns a copy made under the lock, so the caller can compare it while work is still being
    // added.
    return ran;
  }
};

TEST(SchedulerTest, RunsInDueOrderThenAddOrder) {
  Scheduler s("test-sched");
  Trace t;
  auto now = Clock::now();
  // A later item added first must not hold back an earlier one added after.
  s.At(now + 60ms, [&] { t.add("late"); });
  s.At(now + 20ms, [&] { t.add("early-1"); });
  // Both share the same now, so their due times tie exactly and the id decides.
  s.At(now + 20ms, [&] { t.add("early-2"); });
  s.At(now - 1s, [&] { t.add("past"); });
  ASSERT_TRUE(t.waitFor(4));
  EXPECT_EQ(t.get(), (std::vector<std::string>{"past", "early-1", "early-2", "late"}));
  // An entry leaves the queue before its function is called, so none remains once the fourth has
  // recorded itself.
  EXPECT_EQ(s.pending(), 0u);
}

TEST(SchedulerTest, NotBeforeItsTime) {
  Scheduler s("test-sched");
  Trace t;
  auto when = Clock::now() + 50ms;
  TimePoint ranAt;
  s.At(when, [&] {
    // Written before add() takes the lock, so the test thread can read it after waitFor returns.
    ranAt = Clock::now();
    t.add("x");
  });
  ASSERT_TRUE(t.waitFor(1));
  EXPECT_GE(ranAt, when);
}

TEST(SchedulerTest, CancelBeforeAndAfterRunning) {
  Scheduler s("test-sched");
  Trace t;
  auto dropped = s.At(Clock::now() + 30ms, [&] { t.add("dropped"); });
  auto kept = s.At(Clock::now() + 60ms, [&] { t.add("kept"); });
  EXPECT_TRUE(s.Cancel(dropped));
  EXPECT_FALSE(s.Cancel(dropped));  // already removed
  ASSERT_TRUE(t.waitFor(1));
  EXPECT_FALSE(s.Cancel(kept));  // already ran
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.get(), std::vector<std::string>{"kept"});
}

TEST(SchedulerTest, WorkMayScheduleMoreWork) {
  Scheduler s("test-sched");
  Trace t;
  std::function<void(int)> tick = [&](int n) {
    t.add(std::to_string(n));
    // Calls At from the scheduler's own thread, which works because the lock is released while
    // work runs.
    if (n < 3) s.At(Clock::now() + 5ms, [&, n] { tick(n + 1); });
  };
  s.At(Clock::now(), [&] { tick(1); });
  ASSERT_TRUE(t.waitFor(3));
  EXPECT_EQ(t.get(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(SchedulerTest, ThreadEndsWhenIdleAndComesBack) {
  Scheduler s("test-sched", 20ms);
  Trace t;
  s.At(Clock::now(), [&] { t.add("a"); });
  ASSERT_TRUE(t.waitFor(1));
  std::this_thread::sleep_for(100ms);  // the thread has idled out
  // With the earlier thread gone, this At has to start a new one.
  s.At(Clock::now(), [&] { t.add("b"); });
  ASSERT_TRUE(t.waitFor(2));
  EXPECT_EQ(t.get(), (std::vector<std::string>{"a", "b"}));
}

TEST(SchedulerTest, DestructionDropsPendingWork) {
  // Declared outside the block so that it outlives the scheduler whose work refers to it.
  Trace t;
  {
    Scheduler s("test-sched");
    s.At(Clock::now() + 50ms, [&] { t.add("never"); });
  }
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(t.get().empty());
}

}  // namespace
}  // namespace wendrel::base
