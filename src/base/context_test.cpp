/*
 * Builds small context trees, ends nodes by cancel or deadline, and checks what the remaining
 * nodes report through Err, Cause, Deadline and Value. Later tests cover callbacks, first on one
 * thread and then with the ending thread racing the registering one. Time and threads are real:
 * timeouts of milliseconds drive expiry, while timeouts of an hour stand for deadlines that must
 * not fire during the test.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kNumberKey{"number"};

// Counts the threads of this process by their kernel name under /proc, so it depends on Linux and
// on the timer thread being called exactly "ctx-timer".
int timerThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == "ctx-timer") n++;
  }
  return n;
}

// Must run before any other test of this program sets a deadline (ctest runs
// every test in its own process).
TEST(Context, TimerThreadStartsWithFirstDeadlineOnly) {
  auto [c, cancel] = WithCancel(Context::Background());
  auto v = WithValue(c, kNumberKey, 1);
  cancel();
  EXPECT_EQ(timerThreads(), 0);
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // Five pending deadlines share one thread, so the count below is 1, not 5.
  for (int i = 0; i < 5; i++) ctxs.push_back(WithTimeout(Context::Background(), 1h));
  EXPECT_EQ(timerThreads(), 1);
  // This deadline is earlier than the five pending ones, so the timer must cut short a wait of an
  // hour; otherwise d.Wait() would hang.
  auto [d, dc] = WithTimeout(Context::Background(), 1ms);
  d.Wait();
  EXPECT_EQ(timerThreads(), 1);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  // False here means the time ran out with the context still alive.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelSetsErrAndCause) {
  const Error cause = New("runner: shutting down");
  struct Case {
    const char* name;
    bool with_cause;
  };
  for (const Case& tc : {Case{"plain", false}, Case{"with cause", true}}) {
    SCOPED_TRACE(tc.name);
    auto [c, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(c.IsDone());
    if (tc.with_cause)
      cancel(cause);
    else
      cancel();
    EXPECT_EQ(c.Err(), Canceled);
    EXPECT_EQ(c.Err().message(), "context canceled");
    EXPECT_EQ(c.Cause(), tc.with_cause ? cause : Canceled);
    // Later calls change nothing.
    cancel(New("late"));
    EXPECT_EQ(c.Cause(), tc.with_cause ? cause : Canceled);
    // A zero wait on an ended context must report the end, not the timeout.
    EXPECT_TRUE(c.WaitFor(0s));
  }
}

TEST(Context, ParentCancelReachesDescendantsButNotParents) {
  const Error cause = New("stop");
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // The value node between parent and child checks that an end also passes through nodes that have
  // no cancel function.
  auto [child, cancelChild] = WithCancel(WithValue(parent, kNumberKey, 7));
  auto [grandchild, cancelGc] = WithTimeout(child, 1h);

  // Cancelling one child must leave both its parent and the other child alive.
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelSibling();
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(child.Err());

  cancelParent(cause);
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Cause(), cause);
  // The grandchild has its own deadline an hour away, yet takes both error and cause from the
  // ancestor that ended it.
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_EQ(grandchild.Cause(), cause);
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent has already ended and will not notify anyone again, so a new child must take over
  // the end when it is created.
  auto [child, cc] = WithCancel(parent);
  EXPECT_EQ(child.Err(), Canceled);
  auto [timed, tc] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err(), Canceled);
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndCause) {
  const Error cause = New("job: timed out");
  // The 500ms leave time for the Err() check below to run before expiry, even on a slow machine.
  auto [c, cancel] = WithTimeout(Context::Background(), 500ms, cause);
  ASSERT_TRUE(c.Deadline());
  EXPECT_FALSE(c.Err());
  c.Wait();
  EXPECT_EQ(c.Err(), DeadlineExceeded);
  EXPECT_EQ(c.Err().message(), "context deadline exceeded");
  EXPECT_EQ(c.Cause(), cause);

  auto [d, dc] = WithTimeout(Context::Background(), 1ms);
  d.Wait();
  EXPECT_EQ(d.Cause(), DeadlineExceeded);

  // A deadline already passed ends the context at once.
  auto [past, pc] = WithDeadline(Context::Background(), Clock::now() - 1s, cause);
  // There is no Wait() first: the context must already have ended when WithDeadline returns.
  EXPECT_EQ(past.Err(), DeadlineExceeded);
  EXPECT_EQ(past.Cause(), cause);
}

TEST(Context, CancelBeforeDeadlineWins) {
  auto [c, cancel] = WithTimeout(Context::Background(), 10ms);
  cancel();
  // Sleeps well past the 10ms deadline, so a timer that still fired would have had time to replace
  // Canceled.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.Err(), Canceled);
}

TEST(Context, DeadlineIsEarliestOfAncestors) {
  auto [outer, oc] = WithTimeout(Context::Background(), 1h);
  // Asking for 2h under a parent with 1h left gives the parent's deadline, and exactly the same
  // time point, hence the equality check.
  auto [inner, ic] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto [tighter, tc] = WithTimeout(outer, 1min);
  EXPECT_LT(*tighter.Deadline(), *outer.Deadline());
  EXPECT_EQ(WithValue(tighter, kNumberKey, 1).Deadline(), tighter.Deadline());
}

TEST(Context, ParentDeadlineEndsChild) {
  auto [parent, pc] = WithTimeout(Context::Background(), 10ms);
  auto [child, cc] = WithCancel(parent);
  // The child has no deadline of its own, so only the parent's expiry can end this wait, and the
  // child reports that error rather than Canceled.
  child.Wait();
  EXPECT_EQ(child.Err(), DeadlineExceeded);
}

TEST(Context, ValuesInheritAndShadow) {
  Context a = WithValue(Context::Background(), kNameKey, std::string("a"));
  Context b = WithValue(a, kNumberKey, 2);
  auto [c, cancel] = WithCancel(b);
  // Shadowing affects only d and what is derived from it: c still finds "a" further up.
  Context d = WithValue(c, kNameKey, std::string("d"));
  ASSERT_NE(c.Value(kNameKey), nullptr);
  EXPECT_EQ(*c.Value(kNameKey), "a");
  EXPECT_EQ(*c.Value(kNumberKey), 2);
  EXPECT_EQ(*d.Value(kNameKey), "d");
  EXPECT_EQ(*a.Value(kNameKey), "a");
  // Lookup goes from a node towards the root, so a does not see the number stored by its child b.
  EXPECT_EQ(a.Value(kNumberKey), nullptr);
  EXPECT_EQ(Context::Background().Value(kNameKey), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesDropsEndAndDeadline) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kNumberKey, 42), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_EQ(parent.Err(), Canceled);
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value(kNumberKey), nullptr);
  EXPECT_EQ(*detached.Value(kNumberKey), 42);
  // Its own children can still be cancelled.
  auto [child, cc] = WithCancel(detached);
  EXPECT_FALSE(child.Err());
  cc();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_FALSE(detached.Err());
}

TEST(Context, OnDoneRunsOnceOnEnd) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = c.OnDone([&] { runs++; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.Stop());
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyEnded) {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  // A default thread id matches no running thread, so equality below proves the callback ran, on
  // this thread, before OnDone returned.
  std::thread::id ran_on;
  auto reg = c.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, OnDoneRegistrationUnregisters) {
  auto [c, cancel] = WithCancel(Context::Background());
  // A plain int is enough because cancel() runs callbacks on this thread. The steps 1 and 10 show
  // which one leaked: 1 means the scoped registration, 10 the stopped one, 11 both.
  int runs = 0;
  {
    auto reg = c.OnDone([&] { runs++; });
  }
  auto reg2 = c.OnDone([&] { runs += 10; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Context, OnDoneOnDescendantRunsWhenAncestorEnds) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context v = WithValue(parent, kNumberKey, 1);
  int runs = 0;
  auto reg = v.OnDone([&] { runs++; });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneFiresFromTimerThread) {
  auto [c, cancel] = WithTimeout(Context::Background(), 5ms);
  // Atomic because the timer thread sets it while this thread polls it.
  std::atomic<bool> fired{false};
  auto reg = c.OnDone([&] { fired = true; });
  c.Wait();
  // Waiters are woken before the callbacks run, so the callback may still be
  // on its way; it runs without anyone but the timer thread ending `c`.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fired && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(reg.Stop());  // it ran: nothing left to unregister
}

TEST(Context, StopWaitsForRunningCallback) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = c.OnDone([&] {
    entered = true;
    // Keeps the callback running while Stop() is called; finished being true right after Stop()
    // shows that it waited.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Callbacks run on the thread that ends the context, so the cancel needs a second thread to
  // leave this one free to call Stop().
  std::thread t([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(c, 1h));
  // The bound is far above the 20ms needed, to tolerate a loaded machine, and far below the hour
  // asked for.
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

// Eight threads register while a ninth cancels. A registration may land before the end, and be run
// by the canceller, or after it, and run at once on its own thread; either way each callback must
// count exactly once, giving 8 per round. Many rounds vary the timing.
TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; round++) {
    auto [c, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    std::vector<std::thread> ts;
    // Sized up front so that each thread writes only its own slot without a lock. Declared after
    // runs, so the registrations are destroyed while the counter still exists.
    std::vector<DoneRegistration> regs(8);
    for (int i = 0; i < 8; i++)
      ts.emplace_back([&, i, c = c] {
        regs[static_cast<size_t>(i)] = c.OnDone([&] { runs++; });
        // A child created during the cancel must not miss the end, or this Wait() would block
        // forever and the join below with it.
        auto [child, cc] = WithCancel(c);
        child.Wait();
      });
    std::thread canceller([cancel = cancel] { cancel(); });
    for (auto& t : ts) t.join();
    canceller.join();
    EXPECT_EQ(runs, 8);
  }
}

}  // namespace
}  // namespace wendrel::base
