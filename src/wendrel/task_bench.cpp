// Local script jobs per second at concurrency 16 (runTask with an inline
// script: script file, process streaming, run log), against bare
// `bash -c true` spawns in a loop on 16 threads. The two alternate batch by
// batch, so both see the same load on the machine. Prints the ratio; the
// goal is at least 0.8.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netguard/netguard.h"
#include "procstream/procstream.h"
#include "runlog/runlog.h"
#include "wendrel/task.h"

extern char** environ;

namespace {

using namespace wendrel;
constexpr int kConcurrency = 16;
constexpr int kJobsPerThread = 40;

template <class F>
void onThreads(F&& f) {
  std::vector<std::thread> ts;
  for (int i = 0; i < kConcurrency; ++i) ts.emplace_back(f);
  for (auto& t : ts) t.join();
}

// One batch of bare `bash -c true` spawns on every thread.
void bareBashBatch(const std::string& bash) {
  onThreads([&] {
    for (int i = 0; i < kJobsPerThread; ++i) {
      char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
      }
    }
  });
}

double g_ours = 0, g_base = 0;

// Each iteration: one batch of bare spawns, then one batch of local script
// jobs; the rates are summed over all batches of each kind.
void BM_LocalScriptJobsVsBareBash(benchmark::State& state) {
  netguard::SetPrivateNetworksAllowed(true);
  std::string bash = procstream::LookPath("bash").value();
  runnerjob::QuennetTaskPayload p;
  p.TaskName = "bench";
  p.ExecMode = "local";
  p.ScriptSource = "inline";
  p.Script = "true";
  p.EnvVars = {{"A", "1"}, {"TOKEN", "not-so-secret"}};
  p.SecretEnvVars = {"TOKEN"};
  const ::wendrel::wendrel::Options opts;
  std::atomic<int> failed{0};
  double bashSecs = 0, jobSecs = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bareBashBatch(bash);
    auto t1 = Clock::now();
    onThreads([&] {
      for (int i = 0; i < kJobsPerThread; ++i) {
        runnerjob::Result r =
            ::wendrel::wendrel::runTask(runlog::With(base::Context::Background(), runlog::New()), opts, false, p);
        if (r.Status != "success") failed++;
      }
    });
    auto t2 = Clock::now();
    bashSecs += std::chrono::duration<double>(t1 - t0).count();
    jobSecs += std::chrono::duration<double>(t2 - t1).count();
  }
  if (failed) state.SkipWithError("a job failed");
  double n = static_cast<double>(state.iterations()) * kConcurrency * kJobsPerThread;
  g_base = n / bashSecs;
  g_ours = n / jobSecs;
  state.counters["bash_per_s"] = g_base;
  state.counters["jobs_per_s"] = g_ours;
  state.counters["ratio"] = g_ours / g_base;
}

BENCHMARK(BM_LocalScriptJobsVsBareBash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_base > 0 && g_ours > 0)
    std::printf("\nlocal script jobs/s (%.0f) / bare bash -c true spawns/s (%.0f) at concurrency %d, interleaved: "
                "%.2f (goal >= 0.80)\n",
                g_ours, g_base, kConcurrency, g_ours / g_base);
  return 0;
}
