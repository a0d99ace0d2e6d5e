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
// Goals: supervision overhead at most one loopback round trip a job, idle
// memory below 8 MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::Route;

class NoopExecutor : public runnerjob::Executor, public runnerjob::TestExecutor {
 public:
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload&) override {
    return runnerjob::Result{.Status = "success"};
  }
  runnerjob::Result ExecuteTest(const base::Context&, runnerjob::OpenedPayload&) override {
    return runnerjob::Result{.Status = "success"};
  }
};

// An executor that holds every job until released.
class BlockingExecutor : public runnerjob::Executor {
 public:
  runnerjob::Result Execute(const base::Context&, runnerjob::OpenedPayload&) override {
    std::unique_lock<std::mutex> l(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return runnerjob::Result{.Status = "success"};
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

// Baseline: one round trip from a thread of its own, as a job task makes
// its first request (the service client pools connections per thread, so
// this includes opening a loopback connection).
void BM_LoopbackRoundTripFreshThread(benchmark::State& state) {
  quietLogs();
  FakeService svc;
  serverClient client(svc.URL(), "plvr_bench", replica());
  for (auto _ : state) {
    base::Task t("rtt", [&] {
      auto err = client.ackJob(base::Context::Background(), "j", "tok");
      if (err) state.SkipWithError(err.message().c_str());
    });
    t.Join();
  }
}
BENCHMARK(BM_LoopbackRoundTripFreshThread)->Unit(benchmark::kMicrosecond);

// Supervision overhead per job in loopback round trips, printed at the end.
double g_overheadRtts = -1;

// One job from the claim answer to its result answered, no-op executor.
void BM_SupervisionPerJob(benchmark::State& state) {
  quietLogs();
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  FakeService svc;
  runnerjob::Key pub, priv;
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
  // Each iteration times one round trip of this very stand-in and then one
  // job, so that both see the same load; medians are reported.
  std::vector<double> jobUs, rttUs;
  svc.ClearRequests();
  size_t conns0 = svc.server().Connections();
  size_t probes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)jr.client->ackJob(base::Context::Background(), "probe", "tok");
    auto t1 = std::chrono::steady_clock::now();
    ++probes;
    if (!g->tryAcquire()) {
      state.SkipWithError("gate");
      break;
    }
    jr.startJob(g, job);
    jr.jobs->Wait();
    auto t2 = std::chrono::steady_clock::now();
    while (g->inUse() != 0) std::this_thread::yield();  // the slot is released just after
    rttUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    jobUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  joinJobTasksForTest();
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double iters = static_cast<double>(state.iterations());
  double requests = (static_cast<double>(svc.Requests().size()) - static_cast<double>(probes)) / iters;
  state.counters["connections_per_job"] = static_cast<double>(svc.server().Connections() - conns0) / iters;
  state.counters["requests_per_job"] = requests;
  state.counters["job_us_median"] = median(jobUs);
  state.counters["rtt_us_median"] = median(rttUs);
  // What supervision adds to the job's own requests (ack and result).
  state.counters["overhead_us"] = median(jobUs) - requests * median(rttUs);
  g_overheadRtts = median(rttUs) > 0 ? (median(jobUs) - requests * median(rttUs)) / median(rttUs) : 0;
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
    // Count results here: the stand-in's own waiting scans every request.
    std::atomic<int> results{0};
    svc.SetHandler(Route::Result, [&](const fakeservice::RecordedRequest&) {
      ++results;
      return fakeservice::Reply::With(200, "{}");
    });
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
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (results.load() < jobs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    if (results.load() < jobs) state.SkipWithError("results missing");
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

// Starts this program again with `args` and stdin/stdout on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
};
Child spawnSelf(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  c.in = toChild[1];
  c.out = fromChild[0];
  return c;
}
void endChild(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  close(c.in);
  close(c.out);
}
std::string readLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// Idle resident memory: this program started again as an idle runner (Run
// against the stand-in, nothing to do), against it started again only
// sleeping (the program's own code and libraries).
void BM_IdleResidentMemory(benchmark::State& state) {
  quietLogs();
  FakeService svc;
  for (auto _ : state) {
    auto measure = [&](std::vector<std::string> args) -> long {
      Child c = spawnSelf(args);
      if (c.pid < 0) return -1;
      std::this_thread::sleep_for(2s);
      long rss = statusFieldOf(c.pid, "VmRSS:");
      endChild(c);
      return rss;
    };
    long base = measure({"--idle-baseline"});
    long client = measure({"--idle-client", svc.URL()});
    long idle = measure({"--idle-runner", svc.URL()});
    state.counters["client_only_KiB"] = static_cast<double>(client - base);
    state.counters["idle_rss_KiB"] = static_cast<double>(idle);
    state.counters["baseline_rss_KiB"] = static_cast<double>(base);
    state.counters["runner_KiB"] = static_cast<double>(idle - base);
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Memory and threads per running job: 200 jobs held in the executor, the
// stand-in in a process of its own so that only the runner's side counts.
void BM_PerRunningJob(benchmark::State& state) {
  quietLogs();
  if (sodium_init() < 0) return state.SkipWithError("sodium");
  const int n = 200;
  for (auto _ : state) {
    Child fake = spawnSelf({"--fake-service"});
    std::string url = readLine(fake.out);
    if (url.empty()) return state.SkipWithError("stand-in did not start");
    runnerjob::Key pub, priv;
    crypto_box_keypair(pub.data(), priv.data());
    auto exec = std::make_shared<BlockingExecutor>();
    jobRunner jr;
    jr.client = std::make_shared<serverClient>(url, "plvr_bench", replica());
    jr.exec = exec;
    jr.pub = pub;
    jr.priv = priv;
    jr.jobTimeout = 60s;
    auto g = std::make_shared<gate>(n);
    std::string payload = FakeService::SealBase64(pub, R"({"_type":"quennet_task"})");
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
    endChild(fake);
    state.counters["KiB_per_job"] = static_cast<double>(rss1 - rss0) / n;
    state.counters["threads_per_job"] = static_cast<double>(thr1 - thr0) / n;
  }
}
BENCHMARK(BM_PerRunningJob)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The helper modes of the program started again by the benchmarks above.
int helperMode(int argc, char** argv) {
  std::string mode = argv[1];
  if (mode == "--idle-baseline") {
    for (;;) pause();
  }
  if (mode == "--idle-client" && argc > 2) {
    // Only the service client after one heartbeat: what the HTTP stack costs.
    quietLogs();
    serverClient client(argv[2], "plvr_bench", replica());
    runnerjob::Key pub{};
    (void)client.heartbeat(base::Context::Background(), pub);
    for (;;) pause();
  }
  if (mode == "--idle-runner" && argc > 2) {
    quietLogs();
    Config cfg;
    cfg.ServerURL = argv[2];
    cfg.APIKey = "plvr_bench";
    cfg.HTTPAddr = "127.0.0.1:0";
    cfg.SentryEnabled = false;
    auto exec = std::make_shared<NoopExecutor>();
    (void)Run(base::Context::Background(), exec, exec, cfg);
    return 0;
  }
  if (mode == "--fake-service") {
    FakeService svc;
    std::string line = svc.URL() + "\n";
    if (write(1, line.data(), line.size()) < 0) return 1;
    char ch;
    while (read(0, &ch, 1) > 0) {
    }
    return 0;
  }
  return -1;
}

}  // namespace wendrel::runner

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--idle-", 0) == 0) return wendrel::runner::helperMode(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--fake-service") return wendrel::runner::helperMode(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (wendrel::runner::g_overheadRtts >= 0)
    std::printf("\nsupervision overhead: %.2f loopback round trips per job (goal <= 1)\n",
                wendrel::runner::g_overheadRtts);
  return 0;
}
