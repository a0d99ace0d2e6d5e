// Opening and decoding a 1 MiB task payload (OpenPayload: one decryption,
// the record decoded straight from the text) against crypto_box_seal_open
// alone on the same box. Prints the ratio of the two; goal: at most 2. Two scripts:
// a plain shell script (a newline every line, few quotes) and one dense
// with escapes (quotes, backslashes, HTML characters every few bytes).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runnerjob/seal.h"

namespace rj = wendrel::runnerjob;

namespace {

struct Fixture {
  rj::KeyPair kp;
  std::string sealed;
  size_t plainSize = 0;

  explicit Fixture(std::string plain) {
    if (sodium_init() < 0) std::abort();
    kp = *rj::DeriveKeypair("bench-runner-key");
    seal(plain);
  }

  void seal(const std::string& plain) {
    plainSize = plain.size();
    sealed.resize(plain.size() + crypto_box_SEALBYTES);
    crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), kp.Public.data());
  }

  static Fixture task(const std::string& line) {
    rj::QuennetTaskPayload p;
    p.PayloadType = "quennet_task";
    p.TaskName = "bench";
    p.ExecMode = "ssh";
    p.ScriptSource = "inline";
    for (int i = 0; i < 2000; ++i) p.EnvVars["VAR_" + std::to_string(i)] = std::string(100, 'v');
    p.SSH = rj::QuennetSSH{"db", 22, "ops", "key", std::string(3000, 'k'), "", ""};
    // Size the script so that the plaintext is 1 MiB.
    p.Script = line;
    size_t base = rj::ToJSON(p).size();
    p.Script += line;
    size_t perLine = rj::ToJSON(p).size() - base;
    p.Script = line;
    for (size_t i = 0; i < ((1u << 20) - base) / perLine; ++i) p.Script += line;
    return Fixture(rj::ToJSON(p));
  }

  // A log-export batch of `n` events.
  static Fixture batch(int n) {
    rj::TestPayload p;
    p.PayloadType = "test";
    p.Mode = "test_log_export";
    rj::LogExportPayload le;
    le.Type = "https";
    le.Values["endpoint"] = "https://logs.example.com/in";
    for (int i = 0; i < n; ++i) {
      wendrel::logexport::Event e;
      e.Schema = "plovara.log/v1";
      e.ID = "evt-" + std::to_string(i);
      e.Timestamp = *wendrel::base::ParseRFC3339("2024-05-01T12:00:00.123456Z");
      e.Stream = "app";
      e.Severity = "info";
      e.Message = "GET /api/orders/" + std::to_string(i) + " answered 200 in 12 ms \"ok\" <cached>";
      e.Tenant = "t-1";
      e.Attributes["host"] = wendrel::base::json::Any::String("web-1");
      e.Attributes["n"] = wendrel::base::json::Any::Number(i);
      le.Events.push_back(std::move(e));
    }
    p.LogExport = std::move(le);
    return Fixture(rj::ToJSON(p));
  }
};

const std::string kPlainLine =
    "  tar -czf /backups/db-$(date +%F).tar.gz /var/lib/postgresql/data && echo done for $HOST in $REGION\n";
const std::string kDenseLine = "echo \"step $i: \\\"quoted\\\" caf\xc3\xa9 \xe2\x82\xac\" >> /var/log/job.log\n";

const Fixture* current = nullptr;
const Fixture& F() { return *current; }

void decryptOnly() {
  const auto& f = F();
  std::vector<unsigned char> out(f.plainSize);
  if (crypto_box_seal_open(out.data(), reinterpret_cast<const unsigned char*>(f.sealed.data()), f.sealed.size(),
                           f.kp.Public.data(), f.kp.Private.data()) != 0)
    std::abort();
  benchmark::DoNotOptimize(out.data());
}

void openAndDecode() {
  const auto& f = F();
  auto r = rj::OpenPayload(f.sealed, f.kp.Public, f.kp.Private);
  if (r.PeekError()) std::abort();
  benchmark::DoNotOptimize(&r);
}

void BM_SealOpenOnly(benchmark::State& state) {
  for (auto _ : state) decryptOnly();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * F().sealed.size()));
}
BENCHMARK(BM_SealOpenOnly)->Unit(benchmark::kMicrosecond);

void BM_OpenQuennetTask(benchmark::State& state) {
  for (auto _ : state) openAndDecode();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * F().sealed.size()));
}
BENCHMARK(BM_OpenQuennetTask)->Unit(benchmark::kMicrosecond);

// Median seconds per call of each function, the calls interleaved (one of
// each in turn) so that a loaded machine slows both alike.
std::pair<double, double> interleavedMedians(void (*a)(), void (*b)(), int n) {
  a();  // warm up
  b();
  std::vector<double> ta, tb;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    a();
    auto t1 = std::chrono::steady_clock::now();
    b();
    auto t2 = std::chrono::steady_clock::now();
    ta.push_back(std::chrono::duration<double>(t1 - t0).count());
    tb.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Fixture plain = Fixture::task(kPlainLine), dense = Fixture::task(kDenseLine), events = Fixture::batch(10000);
  current = &plain;  // the Google Benchmark runs use the plain script
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto [name, f] : {std::pair{"plain script", &plain}, std::pair{"escape-dense script", &dense},
                         std::pair{"log-export batch of 10,000 events", &events}}) {
    current = f;
    auto [dec, open] = interleavedMedians(decryptOnly, openAndDecode, 101);
    std::printf("%s, payload %zu bytes: decrypt %.3f ms, open+decode %.3f ms, ratio %.2f (goal 2)\n", name,
                f->plainSize, dec * 1e3, open * 1e3, open / dec);
  }
  return 0;
}
