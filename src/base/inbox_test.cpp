#include "base/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/testutil.h"

namespace wendrel::base {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Set while a piece runs through the test's fallback.
thread_local bool viaFallback = false;

// An inbox whose fallback records the pieces it was handed (and runs them
// on the thread that hands them over).
struct Recorded {
  std::mutex mu;
  int fallbackRuns = 0;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>([this](std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      ++fallbackRuns;
    }
    viaFallback = true;
    fn();
    viaFallback = false;
  });
  int fallbacks() {
    std::lock_guard<std::mutex> l(mu);
    return fallbackRuns;
  }
};

Waker makeWaker() {
  auto w = Waker::Create();
  EXPECT_TRUE(w.ok());
  return std::move(w).value();
}

TEST(InboxTest, NobodyParkedMeansTheFallbackRunsThePiece) {
  Recorded r;
  std::thread::id ranOn;
  r.inbox->Post([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(r.fallbacks(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(InboxTest, ParkedThreadRunsPostedPiecesInOrderUntilItsDescriptorIsReady) {
  Recorded r;
  Waker end = makeWaker();
  std::atomic<bool> parked{false};
  std::atomic<std::thread::id> server;  // read by pieces on other threads
  std::vector<std::thread::id> ranOn;
  std::vector<int> order;
  std::thread t([&] {
    server = std::this_thread::get_id();
    parked = true;
    EXPECT_FALSE(r.inbox->ServeUntilReadable(end.fd()));
  });
  ASSERT_TRUE(WaitUntil([&] { return parked.load(); }, 5s));
  // Posting before the thread has registered falls back; retry until the
  // parked thread takes a piece.
  std::atomic<int> served{0};
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.inbox->Post([&] { served += std::this_thread::get_id() == server; });
        return served.load() > 0;
      },
      5s));
  for (int i = 0; i < 3; ++i) {
    r.inbox->Post([&, i] {
      ranOn.push_back(std::this_thread::get_id());
      order.push_back(i);
    });
  }
  std::atomic<bool> last{false};
  r.inbox->Post([&] { last = true; });
  ASSERT_TRUE(WaitUntil([&] { return last.load(); }, 5s));
  end.Wake();
  t.join();
  ASSERT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : ranOn) EXPECT_EQ(id, server.load());
  // After the thread left, pieces go to the fallback again.
  int before = r.fallbacks();
  r.inbox->Post([] {});
  EXPECT_EQ(r.fallbacks(), before + 1);
}

TEST(InboxTest, PiecesQueuedWhenTheDescriptorBecomesReadyGoToTheFallback) {
  Recorded r;
  Waker end = makeWaker();
  std::atomic<bool> inFirst{false}, release{false};
  std::atomic<int> secondRuns{0};
  std::atomic<bool> secondViaFallback{false};
  std::thread t([&] {
    EXPECT_FALSE(r.inbox->ServeUntilReadable(end.fd()));
  });
  // The first piece holds the parked thread while the second is queued and
  // the descriptor becomes ready.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.inbox->Post([&] {
          if (viaFallback) return;
          inFirst = true;
          while (!release) std::this_thread::sleep_for(1ms);
        });
        return inFirst.load();
      },
      5s));
  r.inbox->Post([&] {
    secondViaFallback = viaFallback;
    ++secondRuns;
  });
  end.Wake();
  release = true;
  t.join();
  EXPECT_EQ(secondRuns.load(), 1);
  EXPECT_TRUE(secondViaFallback);
}

TEST(InboxTest, SecondThreadOnlyWaits) {
  Recorded r;
  Waker firstEnd = makeWaker(), secondEnd = makeWaker();
  std::atomic<bool> firstParked{false};
  std::atomic<std::thread::id> first;
  std::thread a([&] {
    first = std::this_thread::get_id();
    firstParked = true;
    EXPECT_FALSE(r.inbox->ServeUntilReadable(firstEnd.fd()));
  });
  std::atomic<int> onFirst{0};
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.inbox->Post([&] { onFirst += std::this_thread::get_id() == first; });
        return onFirst.load() > 0;
      },
      5s));
  std::atomic<bool> secondDone{false};
  std::thread b([&] {
    EXPECT_FALSE(r.inbox->ServeUntilReadable(secondEnd.fd()));
    secondDone = true;
  });
  secondEnd.Wake();
  b.join();
  EXPECT_TRUE(secondDone);
  // The first thread still serves.
  int before = onFirst;
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.inbox->Post([&] { onFirst += std::this_thread::get_id() == first; });
        return onFirst.load() > before;
      },
      5s));
  firstEnd.Wake();
  a.join();
}

TEST(InboxTest, TravelsInAContext) {
  Recorded r;
  EXPECT_EQ(InboxOf(Context::Background()), nullptr);
  auto [child, cancel] = WithCancel(WithInbox(Context::Background(), r.inbox));
  EXPECT_EQ(InboxOf(child), r.inbox.get());
  cancel();
}

}  // namespace
}  // namespace wendrel::base
