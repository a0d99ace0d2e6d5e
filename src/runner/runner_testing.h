// Test helpers shared by the supervision and main-loop tests: executors
// driven by functions, and readers of the fake service's records.
#pragma once

#include <sodium.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "runner/supervise.h"
#include "runner/timings.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/testutil.h"

namespace wendrel::runner::testing {

using namespace std::chrono_literals;

// An executor whose two operations run the given functions, which get the
// opened payload's type tag.
class FuncExecutor : public runnerjob::Executor, public runnerjob::TestExecutor {
 public:
  using Fn = std::function<runnerjob::Result(const base::Context&, std::string_view)>;
  Fn run, test;
  runnerjob::Result Execute(const base::Context& ctx, runnerjob::OpenedPayload& payload) override {
    return run ? run(ctx, payload.Type()) : runnerjob::Result{.Status = "success"};
  }
  runnerjob::Result ExecuteTest(const base::Context& ctx, runnerjob::OpenedPayload& payload) override {
    return test ? test(ctx, payload.Type()) : runnerjob::Result{.Status = "success"};
  }
};

// An executor without test support.
class RunOnlyExecutor : public runnerjob::Executor {
 public:
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload&) override {
    return runnerjob::Result{.Status = "success"};
  }
};

// Shortened intervals for a test, restored afterwards.
class ShortTimings {
 public:
  ShortTimings() : saved_(Timings()) {
    RunnerTimings t = saved_;
    t.ackRetryWait = 10ms;
    t.statusPoll = 20ms;
    t.pusherTick = 10ms;
    t.pusherPostTimeout = 500ms;
    t.resultRetryWait = 10ms;
    t.drainWait = 200ms;
    t.drainReportTimeout = 2s;
    t.shutdownNoticeTimeout = 2s;
    t.listenerShutdown = 200ms;
    SetTimings(t);
  }
  ~ShortTimings() { SetTimings(saved_); }
  void set(const std::function<void(RunnerTimings&)>& f) {
    RunnerTimings t = Timings();
    f(t);
    SetTimings(t);
  }

 private:
  RunnerTimings saved_;
};

// A member of a JSON body as text ("" when absent).
inline std::string member(const std::string& body, std::string_view key) { return testsupport::Member(body, key); }

// testsupport::WaitUntil with the runner tests' 5 s limit.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds d = 5000ms) {
  return testsupport::WaitUntil(cond, d);
}

inline runnerjob::Key toKey(const std::array<uint8_t, 32>& a) { return a; }

}  // namespace wendrel::runner::testing
