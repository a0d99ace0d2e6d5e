#include "httpclient/async.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/fakeservice/fakeservice.h"

namespace wendrel::httpclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakeservice::HttpServer;
using fakeservice::RecordedRequest;
using fakeservice::Reply;

// The outcome of one asynchronous request, and when it arrived.
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Response>> r;
  Clock::time_point at;
  std::thread::id thread;

  AsyncClient::Done done() {
    return [this](base::Result<Response> res) {
      std::lock_guard<std::mutex> l(mu);
      r = std::move(res);
      at = Clock::now();
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds d = 5000ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return r.has_value(); });
  }
};

// Answers /slow after 600 ms, /hang never, anything else at once.
struct server {
  HttpServer srv{[](const RecordedRequest& r) {
    Reply rep = Reply::With(200, "answer " + r.path);
    if (r.path == "/slow") rep.delay = 600ms;
    if (r.path == "/hang") rep.hang = true;
    return rep;
  }};
  server() { srv.Start(); }
  Request get(const std::string& path) {
    Request r;
    r.url = srv.URL() + path;
    return r;
  }
};

// Requests in flight together: a slow and a hanging one hold up neither a
// quick one nor each other, and every handler runs on the one loop thread.
TEST(AsyncClient, SlowRequestsHoldUpNoOther) {
  server s;
  AsyncClient c;
  outcome slow, hang, quick;
  auto t0 = Clock::now();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.Start(ctx, s.get("/hang"), hang.done());
  c.Start(base::Context::Background(), s.get("/slow"), slow.done());
  c.Start(base::Context::Background(), s.get("/quick"), quick.done());
  ASSERT_TRUE(quick.wait());
  ASSERT_TRUE(slow.wait());
  EXPECT_LT(quick.at - t0, 300ms);
  EXPECT_GE(slow.at - t0, 600ms);
  EXPECT_LT(slow.at - t0, 1500ms);
  ASSERT_TRUE(quick.r->ok()) << quick.r->error().message();
  EXPECT_EQ((*quick.r)->status, 200);
  EXPECT_EQ((*quick.r)->body, "answer /quick");
  EXPECT_EQ((*slow.r)->body, "answer /slow");
  EXPECT_EQ(quick.thread, slow.thread);
  EXPECT_NE(quick.thread, std::this_thread::get_id());
  // The hanging one ends with its Context, at once.
  EXPECT_FALSE(hang.wait(50ms));
  auto t1 = Clock::now();
  cancel();
  ASSERT_TRUE(hang.wait());
  EXPECT_LT(hang.at - t1, 200ms);
  ASSERT_FALSE(hang.r->ok());
  EXPECT_EQ(KindOf(hang.r->error()), ErrorKind::Canceled);
  EXPECT_EQ(hang.r->error().message(), "Get \"" + s.srv.URL() + "/hang\": context canceled");
}

// A request's own time limit and the client's overall limit end it, the
// shorter first; a failure has the texts of Transport.
TEST(AsyncClient, TimeLimitsAndFailures) {
  server s;
  struct Case {
    const char* name;
    base::Duration requestLimit;
    base::Duration overall;
  } cases[] = {{"request limit", 200ms, 0s}, {"overall limit", 0s, 200ms}, {"shorter of both", 5s, 200ms}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AsyncClient c(TransportOptions{}, tc.overall);
    Request r = s.get("/hang");
    r.timeout = tc.requestLimit;
    outcome o;
    auto t0 = Clock::now();
    c.Start(base::Context::Background(), r, o.done());
    ASSERT_TRUE(o.wait());
    EXPECT_GE(o.at - t0, 190ms);
    EXPECT_LT(o.at - t0, 1s);
    ASSERT_FALSE(o.r->ok());
    EXPECT_TRUE(IsTimeout(o.r->error())) << o.r->error().message();
  }
  // A refused connection and a request that cannot be built, as Transport
  // words them; `done` runs on the loop either way.
  Transport t;
  for (std::string url : {std::string("http://127.0.0.1:1/x"), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    outcome o;
    AsyncClient().Start(base::Context::Background(), r, o.done());
    ASSERT_TRUE(o.wait());
    auto sync = t.RoundTrip(base::Context::Background(), r);
    ASSERT_FALSE(o.r->ok());
    ASSERT_FALSE(sync.ok());
    EXPECT_EQ(o.r->error().message(), sync.error().message());
    EXPECT_EQ(KindOf(o.r->error()), KindOf(sync.error()));
    EXPECT_NE(o.thread, std::this_thread::get_id());
  }
}

// Timers run on the loop in the order they fall due; a cancelled one never
// runs.
// A peer that sends bytes after a bodiless answer (a 204 to a status poll
// or a log post): the loop's next request to that origin gets its own
// answer on a fresh connection, never the stray bytes as its status line.
TEST(AsyncClient, StrayBytesAfterABodilessAnswerAreNotReadAsTheNextAnswer) {
  HttpServer srv{[](const RecordedRequest& r) {
    if (r.path != "/first") return Reply::With(500, "own answer");
    Reply rep = Reply::With(204);
    rep.stray = "xx";
    return rep;
  }};
  srv.Start();
  AsyncClient c;
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Request first;
    first.method = method;
    first.url = srv.URL() + "/first";
    outcome o1;
    c.Start(base::Context::Background(), first, o1.done());
    ASSERT_TRUE(o1.wait());
    ASSERT_TRUE(o1.r->ok()) << o1.r->error().message();
    EXPECT_EQ((*o1.r)->status, 204);
    // The peer sends them at once unless the connection was closed first.
    (void)srv.WaitForStrayBytes(method == "GET" ? 1 : 2, 500ms);
    Request next;
    next.url = srv.URL() + "/next";
    outcome o2;
    c.Start(base::Context::Background(), next, o2.done());
    ASSERT_TRUE(o2.wait());
    ASSERT_TRUE(o2.r->ok()) << o2.r->error().message();
    EXPECT_EQ((*o2.r)->status, 500);
    EXPECT_EQ((*o2.r)->body, "own answer");
  }
}

TEST(AsyncLoop, TimersRunInOrderAndCancelledOnesNever) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> l(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  auto now = base::Clock::now();
  loop::At(now + 80ms, note(3));
  loop::TimerId dropped = loop::At(now + 40ms, note(99));
  loop::At(now + 20ms, note(1));
  loop::At(now + 50ms, note(2));
  EXPECT_TRUE(loop::Cancel(dropped));
  EXPECT_FALSE(loop::Cancel(dropped));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 2s, [&] { return ran.size() >= 3; }));
  l.unlock();
  std::this_thread::sleep_for(50ms);
  l.lock();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace wendrel::httpclient
