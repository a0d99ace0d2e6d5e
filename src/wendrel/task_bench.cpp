// Local script jobs per second at concurrency 16 (runTask with an inline
// script: script file, process streaming, run log), against bare
// `bash -c true` spawns in a loop on 16 threads. Prints the ratio; the goal
// is at least 0.5.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <map>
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

void BM_BareBashTrue(benchmark::State& state) {
  std::string bash = procstream::LookPath("bash").value();
  for (auto _ : state) {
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
  state.SetItemsProcessed(state.iterations() * kConcurrency * kJobsPerThread);
}

void BM_LocalScriptJobs(benchmark::State& state) {
  netguard::SetPrivateNetworksAllowed(true);
  runnerjob::QuennetTaskPayload p;
  p.TaskName = "bench";
  p.ExecMode = "local";
  p.ScriptSource = "inline";
  p.Script = "true";
  p.EnvVars = {{"A", "1"}, {"TOKEN", "not-so-secret"}};
  p.SecretEnvVars = {"TOKEN"};
  const ::wendrel::wendrel::Options opts;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    onThreads([&] {
      for (int i = 0; i < kJobsPerThread; ++i) {
        runnerjob::Result r =
            ::wendrel::wendrel::runTask(runlog::With(base::Context::Background(), runlog::New()), opts, false, p);
        if (r.Status != "success") failed++;
      }
    });
  }
  if (failed) state.SkipWithError("a job failed");
  state.SetItemsProcessed(state.iterations() * kConcurrency * kJobsPerThread);
}

BENCHMARK(BM_BareBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LocalScriptJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ips;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) ips[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double base = rep.ips["BM_BareBashTrue"], ours = rep.ips["BM_LocalScriptJobs"];
  if (base > 0 && ours > 0)
    std::printf("\nlocal script jobs/s (%.0f) / bare bash -c true spawns/s (%.0f) at concurrency %d: %.2f (goal >= 0.50)\n",
                ours, base, kConcurrency, ours / base);
  return 0;
}
