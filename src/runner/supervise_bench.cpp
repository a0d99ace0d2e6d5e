// Benchmarks of the runner service against the stand-in service on loopback,
// each printed with its baseline:
//   - supervision overhead per job (claim answer in hand to result answered,
//     no-op executor) against one loopback HTTP round trip of the service
//     client; a job makes two requests of its own (ack and result);
//   - jobs per second through the run lane (Run in-process) at concurrency
//     1, 16 and 256, against the stand-in's own request rate;
//   - idle resident memory of a runner (a forked child running Run) against
//     the same child sleeping without it;
//   - memory and threads per running job (jobs blocked in the executor).
// Goals: overhead below 0.5 ms a job, idle memory below 8 MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "logging/handlers.h"
#include "runner/run.h"
#include "runner/supervise.h"
#include "runner/timings.h"
#include "tests/fakeservice/fakeservice.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Route;

class NoopExecutor : public Executor, public TestExecutor {
 public:
  Result Execute(const base::Context&, std::string_view, const X25519Key&, const X25519Key&) override {
    return Result{.Status = "success"};
  }
  Result ExecuteTest(const base::Context&, std::string_view, const X25519Key&, const X25519Key&) override {
    return Result{.Status = "success"};
  }
};

// An executor that holds every job until released.
class BlockingExecutor : public Executor {
 public:
  Result Execute(const base::Context&, std::string_view, const X25519Key&, const X25519Key&) override {
    std::unique_lock<std::mutex> l(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return Result{.Status = "success"};
  }
  void waitRunning(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return running_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
};

// The bench is about the runner, not its log lines.
void quietLogs() {
  static bool done = [] {
    auto sink = std::make_shared<logging::Sink>([](std::string_view) { return base::Error(); });
    logging::SetDefault(logging::Logger(logging::NewJSONHandler(sink, logging::kError + 100)));
    return true;
  }();
  (void)done;
}

ReplicaInfo replica() {
  ReplicaInfo r;
  r.Ref = "bench";
  r.Version = "bench";
  r.Platform = "linux/amd64";
  return r;
}

long statusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}
long statusFieldOf(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Baseline: one loopback HTTP round trip of the service client.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  quietLogs();
  FakeService svc;
  serverClient client(svc.URL(), "plvr_bench", replica());
  for (auto _ : state) {
    auto err = client.ackJob(base::Context::Background(), "j", "tok");
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

// One job from the claim answer to its result answered, no-op executor.
void BM_SupervisionPerJob(benchmark::State& state) {
  quietLogs();
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  FakeService svc;
  X25519Key pub, priv;
  crypto_box_keypair(pub.data(), priv.data());
  jobRunner jr;
  jr.client = std::make_shared<serverClient>(svc.URL(), "plvr_bench", replica());
  jr.exec = std::make_shared<NoopExecutor>();
  jr.pub = pub;
  jr.priv = priv;
  jr.jobTimeout = 60s;
  auto g = std::make_shared<gate>(1);
  ClaimedJob job;
  job.JobID = "j";
  job.Type = "quennet_task";
  job.Purpose = "run";
  job.ClaimToken = "tok";
  job.Payload = FakeService::SealBase64(pub, R"({"_type":"quennet_task"})");
  for (auto _ : state) {
    if (!g->tryAcquire()) {
      state.SkipWithError("gate");
      break;
    }
    jr.startJob(g, job);
    jr.jobs->Wait();
  }
  joinJobTasksForTest();
  state.counters["requests_per_job"] =
      static_cast<double>(svc.Requests().size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SupervisionPerJob)->Unit(benchmark::kMicrosecond);

// Jobs per second through the run lane of Run at the given concurrency.
void BM_RunLaneJobsPerSecond(benchmark::State& state) {
  quietLogs();
  const int conc = static_cast<int>(state.range(0));
  const int jobs = 2000;
  for (auto _ : state) {
    state.PauseTiming();
    FakeService svc;
    Config cfg;
    cfg.ServerURL = svc.URL();
    cfg.APIKey = "plvr_bench";
    cfg.MaxConcurrent = conc;
    cfg.PollInterval = 1ms;
    cfg.HeartbeatInterval = 30s;
    cfg.HTTPAddr = "";
    cfg.SentryEnabled = false;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto exec = std::make_shared<NoopExecutor>();
    base::Error runErr;
    base::Task runner("bench-run", [&, ctx = ctx] { runErr = Run(ctx, exec, exec, cfg); });
    if (!svc.WaitFor(Route::Heartbeat, 2, 10s)) return state.SkipWithError("no heartbeat");
    auto key = *svc.RunnerPublicKey();
    std::string payload = FakeService::SealBase64(key, R"({"_type":"quennet_task"})");
    state.ResumeTiming();
    for (int i = 0; i < jobs; ++i)
      svc.AddJob(fakeservice::FakeJob{.JobID = "j" + std::to_string(i), .Type = "quennet_task",
                                      .PayloadBase64 = payload, .Lane = "run"});
    if (!svc.WaitFor(Route::Result, jobs, 120s)) state.SkipWithError("results missing");
    state.PauseTiming();
    cancel();
    runner.Join();
    joinJobTasksForTest();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_RunLaneJobsPerSecond)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Baseline of the lane: the stand-in's own rate for the three requests of a
// job (claim, ack, result) sent back to back from 16 threads.
void BM_StandInRequestRate(benchmark::State& state) {
  quietLogs();
  FakeService svc;
  serverClient client(svc.URL(), "plvr_bench", replica());
  const int perThread = 200;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) {
          (void)client.claim(base::Context::Background(), "run");
          (void)client.ackJob(base::Context::Background(), "j", "tok");
          (void)client.postResult(base::Context::Background(), "j", "{}");
        }
      });
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * 16 * perThread);  // "jobs" worth of requests
}
BENCHMARK(BM_StandInRequestRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Idle resident memory: a forked child running Run against the stand-in,
// against the same child only sleeping.
void BM_IdleResidentMemory(benchmark::State& state) {
  quietLogs();
  FakeService svc;
  for (auto _ : state) {
    auto measure = [&](bool runRunner) -> long {
      pid_t pid = fork();
      if (pid == 0) {
        if (runRunner) {
          Config cfg;
          cfg.ServerURL = svc.URL();
          cfg.APIKey = "plvr_bench";
          cfg.PollInterval = 1s;
          cfg.HTTPAddr = "127.0.0.1:0";
          cfg.SentryEnabled = false;
          auto exec = std::make_shared<NoopExecutor>();
          (void)Run(base::Context::Background(), exec, exec, cfg);
        } else {
          for (;;) pause();
        }
        _exit(0);
      }
      std::this_thread::sleep_for(1500ms);
      long rss = statusFieldOf(pid, "VmRSS:");
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return rss;
    };
    long base = measure(false), idle = measure(true);
    state.counters["idle_rss_KiB"] = static_cast<double>(idle);
    state.counters["baseline_rss_KiB"] = static_cast<double>(base);
    state.counters["runner_KiB"] = static_cast<double>(idle - base);
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Memory and threads per running job: 200 jobs held in the executor.
void BM_PerRunningJob(benchmark::State& state) {
  quietLogs();
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  const int n = 200;
  for (auto _ : state) {
    FakeService svc;
    X25519Key pub, priv;
    crypto_box_keypair(pub.data(), priv.data());
    auto exec = std::make_shared<BlockingExecutor>();
    jobRunner jr;
    jr.client = std::make_shared<serverClient>(svc.URL(), "plvr_bench", replica());
    jr.exec = exec;
    jr.pub = pub;
    jr.priv = priv;
    jr.jobTimeout = 60s;
    auto g = std::make_shared<gate>(n);
    std::string payload = FakeService::SealBase64(pub, R"({"_type":"quennet_task"})");
    // Warm up the client's connection pool and allocator with one job first.
    long rss0 = statusField("VmRSS:"), thr0 = statusField("Threads:");
    for (int i = 0; i < n; ++i) {
      ClaimedJob job{.JobID = "j" + std::to_string(i), .Type = "quennet_task", .Purpose = "run",
                     .ClaimToken = "t", .Payload = payload};
      g->tryAcquire();
      jr.startJob(g, job);
    }
    exec->waitRunning(n);
    long rss1 = statusField("VmRSS:"), thr1 = statusField("Threads:");
    exec->release();
    jr.jobs->Wait();
    joinJobTasksForTest();
    state.counters["KiB_per_job"] = static_cast<double>(rss1 - rss0) / n;
    state.counters["threads_per_job"] = static_cast<double>(thr1 - thr0) / n;
  }
}
BENCHMARK(BM_PerRunningJob)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendrel::runner

BENCHMARK_MAIN();
