// Throughput of a script's output through process streaming and the run log
// (line splitting, masking with 20 secrets, the log's buffer), against the
// same output copied by `cat` through a pipe. Prints the ratio; the goal is
// at least 0.6.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "procstream/procstream.h"
#include "runlog/runlog.h"

namespace {

using namespace wendrel;

constexpr size_t kChunk = 4u << 20;  // one file of diverse lines
constexpr int kRepeats = 50;         // 200 MiB in all
std::string gFile;

// The fixed seed yields the same text on each run, so results stay comparable. mkstemp only
// reserves a unique name here; the content is written by reopening that path.
void makeInput() {
  char tmpl[] = "/tmp/procstream-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  gFile = tmpl;
  std::mt19937 rng(7);
  const char* words[] = {"INFO", "loading", "rows", "from", "table", "orders", "batch", "committed", "in", "ms",
                         "warehouse", "sync", "step", "finished", "retrying", "upload", "part", "bytes"};
  std::string out;
  while (out.size() < kChunk) {
    std::string line = "2026-12-17T10:03:07." + std::to_string(rng() % 1000) + "Z";
    int n = 6 + rng() % 14;
    for (int i = 0; i < n; ++i) {
      line += ' ';
      line += (rng() % 4 == 0) ? std::to_string(rng()) : words[rng() % 18];
    }
    out += line + "\n";
  }
  // The loop overshoots by part of a line. Cutting to exactly kChunk keeps the byte totals given
  // to SetBytesProcessed true, and the forced final newline stops one copy's last line from
  // running into the next copy's first.
  out.resize(kChunk);
  out.back() = '\n';
  std::ofstream(gFile, std::ios::binary) << out;
}

std::string producer() {
  return "for i in $(seq " + std::to_string(kRepeats) + "); do cat " + gFile + "; done";
}

procstream::Command bashCmd(const std::string& script) {
  procstream::Command c;
  c.path = procstream::LookPath("bash").value();
  c.argv = {"bash", "-c", script};
  // This is the child's whole environment: bash itself is found through the parent's PATH, but seq
  // and cat through this one.
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

// The data stays inside the shell's own pipeline and ends in /dev/null, so Run's pipes carry none
// of it. Process start-up is timed here as in the other benchmark.
void BM_CatThroughPipe(benchmark::State& state) {
  for (auto _ : state) {
    runlog::Logger log = runlog::New();
    base::Error e = procstream::Run(bashCmd(producer() + " | cat > /dev/null"), log);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kRepeats);
}

void BM_ProcstreamRunlog20Secrets(benchmark::State& state) {
  std::vector<std::string> secrets;
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    std::string s;
    // The bound is drawn anew on each pass, giving 12 to 31 capitals. No input word has such a
    // run, so masking has to search but replaces nothing.
    for (int k = 0; k < 12 + int(rng() % 20); ++k) s += char('A' + rng() % 26);
    secrets.push_back(s);
  }
  size_t total = 0;
  for (auto _ : state) {
    size_t sunk = 0;
    runlog::Logger log = runlog::New([&](std::string_view p) { sunk += p.size(); });
    log.AddSecrets(secrets);
    base::Error e = procstream::Run(bashCmd(producer()), log);
    if (e) state.SkipWithError(e.message().c_str());
    total = log.Size();
    if (sunk != total) state.SkipWithError("sink and log disagree");
  }
  state.counters["log_bytes"] = double(total);
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kRepeats);
}

// Wall time is needed because the work happens in child processes and on the poller's thread,
// which this thread's CPU time would miss.
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ProcstreamRunlog20Secrets)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bps;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Google Benchmark derives this counter from SetBytesProcessed.
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  makeInput();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::remove(gFile.c_str());
  // The keys repeat the registered names with their MinTime and UseRealTime suffixes, so they must
  // change together. A benchmark that was filtered out reads as 0 and suppresses the ratio.
  double base = rep.bps["BM_CatThroughPipe/min_time:2.000/real_time"], ours = rep.bps["BM_ProcstreamRunlog20Secrets/min_time:2.000/real_time"];
  if (base > 0 && ours > 0)
    std::printf("\nprocstream+runlog / cat-through-pipe throughput: %.2f (goal >= 0.60)\n", ours / base);
  return 0;
}
