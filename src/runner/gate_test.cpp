/*
 * Checks the limiter from one thread, for the zero default and a limit lowered while slots are
 * held, and from eight threads racing for three slots.
 */
#include "runner/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wendrel::runner {
namespace {

TEST(Gate, NewGateHasNoSlots) {
  gate g;
  EXPECT_FALSE(g.tryAcquire());
}

TEST(Gate, LoweredLimitTakesNothingBack) {
  gate g(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.tryAcquire());
  g.setLimit(2);
  EXPECT_FALSE(g.tryAcquire());
  g.release();  // 3 running
  EXPECT_FALSE(g.tryAcquire());
  g.release();  // 2 running
  EXPECT_FALSE(g.tryAcquire());
  g.release();  // 1 running: below the limit
  EXPECT_TRUE(g.tryAcquire());
  EXPECT_EQ(g.inUse(), 2);
  g.setLimit(3);
  EXPECT_TRUE(g.tryAcquire());
}

TEST(Gate, ConcurrentAcquirersNeverExceedTheLimit) {
  gate g(3);
  std::atomic<int> held{0}, maxHeld{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!g.tryAcquire()) continue;
        // Counts holders independently of the gate. The count drops before release, so a slot's
        // next owner cannot be counted together with its previous one.
        int h = ++held;
        int m = maxHeld.load();
        // Raises the maximum without locking: a failed exchange reloads m, and the loop ends once
        // m is at least h.
        while (h > m && !maxHeld.compare_exchange_weak(m, h)) {
        }
        --held;
        g.release();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(maxHeld.load(), 3);
  EXPECT_EQ(g.inUse(), 0);
}

}  // namespace
}  // namespace wendrel::runner
