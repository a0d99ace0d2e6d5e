// Opening and decoding a 1 MiB task payload against crypto_box_seal_open
// alone on the same box. Prints the ratio of the two; the goal is that
// decoding adds less than the decryption costs (ratio below 2). Two scripts:
// a plain shell script (a newline every line, few quotes) and one dense
// with escapes (quotes, backslashes, HTML characters every few bytes).
#include <benchmark/benchmark.h>
#include <sodium.h>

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

  explicit Fixture(const std::string& line) {
    if (sodium_init() < 0) std::abort();
    kp = *rj::DeriveKeypair("bench-runner-key");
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
    std::string plain = rj::ToJSON(p);
    plainSize = plain.size();
    sealed.resize(plain.size() + crypto_box_SEALBYTES);
    crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), kp.Public.data());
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
  auto r = rj::OpenQuennetTask(f.sealed, f.kp.Public, f.kp.Private);
  if (!r.ok()) std::abort();
  benchmark::DoNotOptimize(r->Script.data());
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

double secondsPerCall(void (*fn)(), int n) {
  fn();  // warm up
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Fixture plain(kPlainLine), dense(kDenseLine);
  current = &plain;  // the Google Benchmark runs use the plain script
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto [name, f] : {std::pair{"plain script", &plain}, std::pair{"escape-dense script", &dense}}) {
    current = f;
    double dec = secondsPerCall(decryptOnly, 50);
    double open = secondsPerCall(openAndDecode, 50);
    std::printf("%s, payload %zu bytes: decrypt %.3f ms, open+decode %.3f ms, ratio %.2f (decoding adds %.0f%% of "
                "the decryption; goal < 100%%)\n",
                name, f->plainSize, dec * 1e3, open * 1e3, open / dec, (open - dec) / dec * 100);
  }
  return 0;
}
