// Throughput of the run log's masking as the number of secrets grows: 200 MiB
// of text written into a run log in 64 KiB batches, with 1, 20, 200 and
// 2,000 token-like secrets (random lower-case letters and digits, 12 to 40
// bytes), against the same writes with no secrets. The text shares the
// secrets' alphabet (tokens of lower-case letters and digits) and holds a
// few thousand of the secrets themselves. Prints each ratio; the goal is at
// least 0.5 at every count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runlog/runlog.h"

namespace {

using namespace wendrel;

constexpr size_t kText = 4u << 20;  // one block of text
constexpr int kRepeats = 50;        // 200 MiB in all
constexpr size_t kBatch = 64u << 10;
constexpr int kMaxSecrets = 2000;

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string randomToken(std::mt19937& rng, size_t len) {
  std::string s(len, ' ');
  for (auto& c : s) c = kAlphabet[rng() % 36];
  return s;
}

const std::vector<std::string>& allSecrets() {
  static const std::vector<std::string> secrets = [] {
    std::mt19937 rng(11);
    std::vector<std::string> v;
    for (int i = 0; i < kMaxSecrets; ++i) v.push_back(randomToken(rng, 12 + rng() % 29));
    return v;
  }();
  return secrets;
}

// Lines of space-separated tokens of the secrets' alphabet; about one token
// in 500 is one of the secrets.
const std::string& text() {
  static const std::string t = [] {
    std::mt19937 rng(7);
    const auto& secrets = allSecrets();
    std::string out;
    out.reserve(kText + 128);
    size_t line = 0;
    while (out.size() < kText) {
      if (rng() % 500 == 0) {
        out += secrets[rng() % secrets.size()];
      } else {
        out += randomToken(rng, 2 + rng() % 14);
      }
      if (out.size() - line > 80) {
        out += '\n';
        line = out.size();
      } else {
        out += ' ';
      }
    }
    out.resize(kText);
    out.back() = '\n';
    return out;
  }();
  return t;
}

void BM_RunlogWrite(benchmark::State& state) {
  const auto& all = allSecrets();
  std::vector<std::string> secrets(all.begin(), all.begin() + state.range(0));
  const std::string& t = text();
  size_t total = 0;
  for (auto _ : state) {
    size_t sunk = 0;
    runlog::Logger log = runlog::New([&](std::string_view p) { sunk += p.size(); });
    log.AddSecrets(secrets);
    for (int r = 0; r < kRepeats; ++r)
      for (size_t off = 0; off < t.size(); off += kBatch)
        log.Write(std::string_view(t).substr(off, kBatch));
    total = log.Size();
    if (sunk != total) state.SkipWithError("sink and log disagree");
  }
  state.counters["log_bytes"] = double(total);
  state.SetBytesProcessed(int64_t(state.iterations()) * kText * kRepeats);
}

BENCHMARK(BM_RunlogWrite)->Arg(0)->Arg(1)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<int, double> bps;  // by number of secrets
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      if (slash != std::string::npos) bps[std::stoi(name.substr(slash + 1))] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  text();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double base = rep.bps[0];
  if (base > 0) {
    std::printf("\nrun-log writes with N secrets / with none (goal >= 0.50 each):\n");
    for (const auto& [n, v] : rep.bps)
      if (n > 0) std::printf("  %5d secrets: %.2f  (%.0f MiB/s)\n", n, v / base, v / (1 << 20));
  }
  return 0;
}
