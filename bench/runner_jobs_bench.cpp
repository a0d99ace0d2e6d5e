// Local script jobs per second through the whole runner at concurrency 16:
// a stand-in service (tests/fakeservice) hands out sealed local script jobs,
// the runner service claims them in its lanes, acknowledges them, runs them
// through the executor (script file, bash, streamed and masked run log,
// log pusher) and posts their results. Baseline: bare `bash -c true`
// spawns in a loop on 16 threads. The two alternate in five rounds, so both
// see the same load on the machine. Prints both rates and their ratio; the
// goal is at least 0.8.
//
//   runner_jobs_bench [jobs]   (default 800)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "logging/log.h"
#include "procstream/procstream.h"
#include "runner/config.h"
#include "runner/run.h"
#include "tests/fakeservice/fakeservice.h"
#include "wendrel/executor.h"

extern char** environ;

namespace {

using namespace wendrel;
using Clock = std::chrono::steady_clock;
constexpr int kConcurrency = 16;

// `total` bare spawns spread over the threads.
void bareSpawns(int total) {
  static const std::string bash = procstream::LookPath("bash").value();
  std::vector<std::thread> ts;
  for (int t = 0; t < kConcurrency; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < total / kConcurrency + (t < total % kConcurrency ? 1 : 0); ++i) {
        char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ) == 0) {
          int st;
          waitpid(pid, &st, 0);
        }
      }
    });
  for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 800;
  logging::Setup("pretty", "error");

  fakeservice::FakeService svc;
  runner::Config cfg;
  cfg.ServerURL = svc.URL();
  cfg.APIKey = "plvr_bench_key_0123456789abcdef";
  cfg.MaxConcurrent = kConcurrency;
  // A lane whose gate is full waits one poll interval before it tries again;
  // 1 ms lets a freed slot be claimed at once, so the figure measures the
  // jobs' own cost rather than the poll interval.
  cfg.PollInterval = std::chrono::milliseconds(1);
  cfg.HeartbeatInterval = std::chrono::seconds(30);
  cfg.AllowInsecure = true;
  cfg.HTTPAddr = "127.0.0.1:0";
  cfg.SentryEnabled = false;

  auto exec = std::make_shared<::wendrel::wendrel::Executor>(::wendrel::wendrel::Options{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  base::Task runner("runner", [&, ctx = ctx] { runErr = runner::Run(ctx, exec, exec, cfg); });

  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!svc.RunnerPublicKey() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!svc.RunnerPublicKey()) {
    std::fprintf(stderr, "no heartbeat from the runner\n");
    return 1;
  }
  const std::string payload =
      R"({"_type":"quennet_task","taskName":"bench","execMode":"local","scriptSource":"inline",)"
      R"("script":"echo step one\necho done","envVars":{"TOKEN":"bench-secret"},"secretEnvVars":["TOKEN"]})";
  // Sealed before the clock starts: the service seals on its own side, and
  // the baseline seals nothing either.
  std::vector<fakeservice::FakeJob> batch(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    auto& j = batch[static_cast<size_t>(i)];
    j.JobID = "bench-" + std::to_string(i);
    j.Type = "quennet_task";
    j.PayloadBase64 = fakeservice::FakeService::SealBase64(*svc.RunnerPublicKey(), payload);
  }
  constexpr int kRounds = 5;
  double secs = 0, baseSecs = 0;
  bool done = true;
  size_t handed = 0;
  for (int round = 0; round < kRounds && done; ++round) {
    size_t upTo = batch.size() * static_cast<size_t>(round + 1) / kRounds;
    size_t n = upTo - handed;
    auto b0 = Clock::now();
    bareSpawns(static_cast<int>(n));
    baseSecs += std::chrono::duration<double>(Clock::now() - b0).count();
    auto t0 = Clock::now();
    for (; handed < upTo; ++handed) svc.AddJob(std::move(batch[handed]));
    done = svc.WaitFor(fakeservice::Route::Result, handed, std::chrono::minutes(5));
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  size_t ok = 0;
  for (const auto& r : svc.Requests(fakeservice::Route::Result))
    if (r.body.find("\"status\":\"success\"") != std::string::npos) ++ok;
  cancel();
  runner.Join();
  if (!done || ok != size_t(jobs)) {
    std::fprintf(stderr, "%zu of %d jobs succeeded\n", ok, jobs);
    return 1;
  }
  double ours = jobs / secs;
  double base = jobs / baseSecs;
  std::printf("runner: %d local script jobs in %.2fs = %.0f jobs/s at concurrency %d\n", jobs, secs, ours, kConcurrency);
  std::printf("baseline: bare bash -c true spawns = %.0f/s on %d threads (interleaved with the runner, %d rounds)\n",
              base, kConcurrency, kRounds);
  std::printf("ratio: %.2f (goal >= 0.80)\n", ours / base);
  return 0;
}
