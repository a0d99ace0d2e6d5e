#include "base/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/testutil.h"

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Counts down to zero; waiters give up after a bound instead of hanging.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void CountDown() {
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

TEST(ThreadPoolTest, IdleThreadTakesTheNextPiece) {
  ThreadPool pool("test-pool", 1h, 0);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    Latch done(1);
    pool.Go([&] {
      ids.insert(std::this_thread::get_id());
      done.CountDown();
    });
    ASSERT_TRUE(done.WaitFor(10s));
    // Once the thread is back waiting, the next piece must not start another.
    ASSERT_TRUE(WaitUntil([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(pool.started(), 1u);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ThreadPoolTest, BlockedPiecesNeverQueueBehindEachOther) {
  // Every piece blocks until all of them run: a pool that queued one behind
  // another would never release them.
  ThreadPool pool("test-pool", 1h, 0);
  constexpr int kN = 24;
  std::atomic<int> finished{0};
  for (int round = 0; round < 2; ++round) {
    Latch arrived(kN);
    Latch go(1);
    for (int i = 0; i < kN; ++i)
      pool.Go([&] {
        arrived.CountDown();
        go.WaitFor(10s);
        finished.fetch_add(1);
      });
    EXPECT_TRUE(arrived.WaitFor(10s));
    go.CountDown();
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == kN * (round + 1); }));
    // The second round reuses the threads of the first.
    ASSERT_TRUE(WaitUntil([&] { return pool.idle() == size_t(kN); }));
  }
  EXPECT_EQ(pool.started(), size_t(kN));
}

TEST(ThreadPoolTest, IdleThreadsEndAndThePoolStartsAfresh) {
  ThreadPool pool("test-pool", 20ms, 0);
  Latch done(2);
  pool.Go([&] { done.CountDown(); });
  pool.Go([&] { done.CountDown(); });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(WaitUntil([&] { return pool.threads() == 0; }));
  size_t before = pool.started();

  Latch again(1);
  pool.Go([&] { again.CountDown(); });
  EXPECT_TRUE(again.WaitFor(10s));
  EXPECT_EQ(pool.started(), before + 1);
}

// Drain is also what destroying a pool does.
TEST(ThreadPoolTest, DrainWaitsForWorkEndsIdleThreadsAndThePoolGoesOn) {
  ThreadPool pool("test-pool", 1h, 0);  // idle threads would wait an hour
  std::atomic<bool> finished{false};
  Latch idleThreadDone(1);
  pool.Go([&] { idleThreadDone.CountDown(); });
  ASSERT_TRUE(idleThreadDone.WaitFor(10s));
  pool.Go([&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  pool.Drain();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(pool.threads(), 0u);
  Latch again(1);
  pool.Go([&] { again.CountDown(); });
  EXPECT_TRUE(again.WaitFor(10s));
}

}  // namespace
}  // namespace wendrel::base
