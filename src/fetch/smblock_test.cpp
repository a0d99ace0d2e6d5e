#include "fetch/smblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wendrel::fetch {
namespace {

using namespace std::chrono_literals;

// A waiter gives up at its context's end, whether that comes before or
// during the wait; a waiter whose context lives gets the lock at release.
TEST(SMBLibLock, WaitersTakeTurnsOrGiveUp) {
  smbLibLock held;
  ASSERT_FALSE(held.Acquire(base::Context::Background()));

  auto [ended, cancelEnded] = base::WithCancel(base::Context::Background());
  cancelEnded();
  smbLibLock early;
  EXPECT_TRUE(base::Is(early.Acquire(ended), base::Canceled));
  EXPECT_FALSE(early.Held());

  auto [soon, cancelSoon] = base::WithTimeout(base::Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  smbLibLock late;
  EXPECT_TRUE(base::Is(late.Acquire(soon), base::DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(late.Held());

  // Two waiters: one gives up while waiting, the other still gets its turn.
  auto [gone, cancelGone] = base::WithCancel(base::Context::Background());
  std::atomic<int> got{0};
  std::thread quitter([&, g = gone] {
    smbLibLock l;
    if (l.Acquire(g)) got += 100;
  });
  std::thread patient([&] {
    smbLibLock l;
    if (!l.Acquire(base::Context::Background())) got += 1;
  });
  std::this_thread::sleep_for(50ms);
  cancelGone();
  quitter.join();
  EXPECT_EQ(got, 100);
  held.Release();
  patient.join();
  EXPECT_EQ(got, 101);
  ASSERT_FALSE(held.Acquire(base::Context::Background()));
  cancelSoon();
}

}  // namespace
}  // namespace wendrel::fetch
