// The https sink's encoding of 10,000 events of about 300 bytes (NDJSON and
// gzip at the default level) against zlib's compress2 at level 6 alone on
// the same NDJSON bytes. Prints the speed ratio (goal: at least 0.7).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "logexport/https.h"

namespace {

using namespace wendrel;

// Events with varied words, so that compression does real work.
std::vector<logexport::Event> makeEvents(size_t n) {
  static const char* words[] = {"user",  "login", "failed", "from", "address", "session", "token",  "renewed",
                                "query", "took",  "ms",     "rows", "export",  "batch",   "worker", "retry",
                                "disk",  "quota", "alert",  "ok",   "denied",  "granted", "policy", "update"};
  // The fixed seed gives the same events on each run, so results can be compared.
  std::mt19937 g(42);
  std::vector<logexport::Event> out(n);
  const auto ts = *base::ParseRFC3339("2024-05-01T12:00:00.123456Z");
  for (size_t i = 0; i < n; ++i) {
    auto& e = out[i];
    e.Schema = "plovara.log/1";
    // Counting from 1000000 keeps the ids the same length for the 10,000 events used here.
    e.ID = "01HX" + std::to_string(1000000 + i);
    e.Timestamp = ts;
    // One event in three goes to "jobs" and, below, one in seven is a "warn".
    e.Stream = i % 3 ? "audit" : "jobs";
    e.Severity = i % 7 ? "info" : "warn";
    e.Tenant = "tenant-" + std::to_string(g() % 50);
    std::string msg;
    while (msg.size() < 100) msg += std::string(words[g() % 24]) + " " + std::to_string(g() % 10000) + " ";
    e.Message = msg;
    e.Attributes["job"] = base::json::Any::String("job-" + std::to_string(g() % 1000));
    // Gives values from 0 to 499.9 with at most one decimal.
    e.Attributes["ms"] = base::json::Any::Number(static_cast<double>(g() % 5000) / 10);
  }
  return out;
}

const std::vector<logexport::Event>& events() {
  // Built on the first call and then shared, so both measurements work on the same events.
  static const auto e = makeEvents(10000);
  return e;
}

// Returns the fastest of reps runs in seconds, which keeps interruptions by other work out of the
// figure.
double secondsOf(const std::function<void()>& f, int reps) {
  double best = 1e18;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_EncodeNDJSONBody(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(logexport::encodeNDJSONBody(events()));
}
BENCHMARK(BM_EncodeNDJSONBody)->Unit(benchmark::kMillisecond);

void BM_Compress2Level6(benchmark::State& st) {
  // Formatted before the loop, so that only the compression is timed.
  const std::string nd = *logexport::formatNDJSON(events());
  // compressBound gives the worst-case size, so compress2 has room even for data that does not
  // shrink.
  std::string out(compressBound(nd.size()), '\0');
  for (auto _ : st) {
    // compress2 reads len as the capitalised room and overwrites it with the compressed size, so
    // it is set again for each run.
    uLongf len = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(nd.data()), nd.size(), 6);
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_Compress2Level6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // This call also makes sure the events exist before the timing below starts.
  const std::string nd = *logexport::formatNDJSON(events());
  std::string out(compressBound(nd.size()), '\0');
  size_t gz = 0;
  double ours = 1e18, zlibOnly = 1e18;
  // Each side gets 3 * 5 = 15 runs, and alternating them lets a slow spell of the machine fall on
  // both.
  for (int round = 0; round < 3; ++round) {  // interleaved, best of each
    // The compressed size is kept for the report, and it is the same in each run because the input
    // is.
    ours = std::min(ours, secondsOf([&] { gz = logexport::encodeNDJSONBody(events())->size(); }, 5));
    zlibOnly = std::min(zlibOnly, secondsOf(
                                      [&] {
                                        uLongf len = out.size();
                                        compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                                                  reinterpret_cast<const Bytef*>(nd.data()), nd.size(), 6);
                                      },
                                      5));
  }
  std::printf("events: %zu, NDJSON %zu bytes (%.0f per event), gzip %zu bytes\n", events().size(), nd.size(),
              static_cast<double>(nd.size()) / events().size(), gz);
  // Our time includes writing the JSON, which the other side does not do. For example, 70 ms for
  // compress2 against 100 ms for ours gives 0.70, just at the goal.
  std::printf("encodeNDJSONBody: %.2f ms\ncompress2 level 6 alone: %.2f ms\nspeed ratio (compress2 time / ours): %.2f (goal >= 0.70)\n",
              ours * 1e3, zlibOnly * 1e3, zlibOnly / ours);
  benchmark::Shutdown();
  return 0;
}
