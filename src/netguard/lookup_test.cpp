#include "netguard/lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace wendrel::netguard {
namespace {

using namespace std::chrono_literals;

// A resolver whose names beginning with "hang" block until released; every
// other name resolves at once to 192.0.2.1.
class blockingResolver {
 public:
  LookupPool::BlockingResolve fn() {
    return [this](const std::string& host) -> base::Result<std::vector<ResolvedAddr>> {
      std::unique_lock<std::mutex> l(mu_);
      calls_[host]++;
      cv_.notify_all();
      if (host.rfind("hang", 0) == 0) cv_.wait(l, [&] { return released_; });
      return std::vector<ResolvedAddr>{{std::string("\xc0\x00\x02\x01", 4), ""}};
    };
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls(const std::string& host) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[host];
  }
  bool waitCalls(const std::string& host, int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return calls_[host] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  bool released_ = false;
};

base::Context within(std::chrono::milliseconds d) {
  static std::vector<base::CancelFunc> keep;  // the contexts end by their deadline
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// Lookups whose callers gave up no longer hold back others, even when more
// names hang than lookups may run at once.
TEST(LookupPool, AbandonedLookupsDoNotBlockOthers) {
  blockingResolver res;
  {
    LookupPool pool(res.fn(), {.max_live = 2, .max_workers = 16});
    for (const std::string host : {"hang-a", "hang-b", "hang-c", "hang-d"}) {
      auto r = pool.Resolve(within(30ms), host);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "lookup " + host + ": i/o timeout");
    }
    EXPECT_TRUE(res.waitCalls("hang-d", 1));  // every hanging lookup did start
    auto t0 = std::chrono::steady_clock::now();
    auto r = pool.Resolve(within(5s), "good.example");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    res.release();
  }
}

// While as many lookups as may run have callers waiting, a new one waits its
// turn; it starts as soon as one of those callers gives up.
TEST(LookupPool, LiveLookupsAreCapped) {
  blockingResolver res;
  {
    LookupPool pool(res.fn(), {.max_live = 2, .max_workers = 16});
    auto [ctxA, cancelA] = base::WithCancel(base::Context::Background());
    base::Task a("hang-a", [&, ctx = ctxA] { (void)pool.Resolve(ctx, "hang-a"); });
    base::Task b("hang-b", [&] { (void)pool.Resolve(within(5s), "hang-b"); });
    ASSERT_TRUE(res.waitCalls("hang-a", 1));
    ASSERT_TRUE(res.waitCalls("hang-b", 1));
    auto r = pool.Resolve(within(100ms), "good.example");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(res.calls("good.example"), 0);  // never started

    cancelA();
    a.Join();
    r = pool.Resolve(within(5s), "good.example");
    EXPECT_TRUE(r.ok()) << r.error().message();
    res.release();
  }
}

// Callers of a name whose lookup is under way share it: a hanging name asked
// for again and again ties up one worker.
TEST(LookupPool, CallersOfOneNameShareItsLookup) {
  blockingResolver res;
  {
    LookupPool pool(res.fn(), {.max_live = 2, .max_workers = 16});
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool.Resolve(within(20ms), "hang-x").ok());
    EXPECT_EQ(res.calls("hang-x"), 1);
    base::Task late("late", [&] {
      auto r = pool.Resolve(within(5s), "hang-x");
      EXPECT_TRUE(r.ok()) << r.error().message();
    });
    res.release();
    late.Join();
  }
}

TEST(LookupPool, CancelledCallerGetsTheCancelText) {
  blockingResolver res;
  LookupPool pool(res.fn(), {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task t("cancel", [c = cancel]() mutable {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = pool.Resolve(ctx, "hang-y");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup hang-y: operation was canceled");
  res.release();
}

}  // namespace
}  // namespace wendrel::netguard
