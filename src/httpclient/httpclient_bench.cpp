// Sequential small requests to a loopback server: through the HTTP layer
// (multi handle, context wake-up, header bookkeeping) against the same loop
// on a plain reused libcurl easy handle. Prints the ratio (goal: <= 1.2).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "httpclient/httpclient.h"
#include "tests/fakeservice/fakeservice.h"

namespace {

using namespace wendrel;

fakeservice::HttpServer& server() {
  static auto* s = [] {
    auto* srv = new fakeservice::HttpServer(
        [](const fakeservice::RecordedRequest&) { return fakeservice::Reply::With(200, R"({"status":"running"})"); });
    srv->Start();
    return srv;
  }();
  return *s;
}

size_t sink(char* d, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(d, s * n);
  return s * n;
}

struct plainLoop {
  CURL* e = curl_easy_init();
  std::string body;
  std::string url = server().URL() + "/api/runner/jobs/j1/status";
  plainLoop() {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  ~plainLoop() { curl_easy_cleanup(e); }
  bool once() {
    body.clear();
    return curl_easy_perform(e) == CURLE_OK;
  }
};

struct layerLoop {
  std::shared_ptr<const httpclient::Transport> t = std::make_shared<const httpclient::Transport>();
  httpclient::Client c{t};
  httpclient::Request req;
  base::Context ctx = base::Context::Background();
  layerLoop() { req.url = server().URL() + "/api/runner/jobs/j1/status"; }
  bool once() {
    auto r = c.Do(ctx, req);
    return r.ok() && r->status == 200;
  }
};

void BM_PlainEasyHandle(benchmark::State& st) {
  plainLoop p;
  for (auto _ : st)
    if (!p.once()) st.SkipWithError("request failed");
}
BENCHMARK(BM_PlainEasyHandle);

void BM_Layer(benchmark::State& st) {
  layerLoop l;
  for (auto _ : st)
    if (!l.once()) st.SkipWithError("request failed");
}
BENCHMARK(BM_Layer);

template <class L>
double nsPerRequest(int n) {
  L loop;
  for (int i = 0; i < 200; i++) loop.once();  // warm up: connection open, caches filled
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) loop.once();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Interleaved rounds, best of each, so drift on a shared machine hits both.
  double plain = 1e18, layer = 1e18;
  for (int round = 0; round < 3; round++) {
    plain = std::min(plain, nsPerRequest<plainLoop>(3000));
    layer = std::min(layer, nsPerRequest<layerLoop>(3000));
  }
  std::printf("plain easy handle: %.0f ns/request\nlayer:             %.0f ns/request\nratio layer/plain: %.2f (goal <= 1.20)\n",
              plain, layer, layer / plain);
  benchmark::Shutdown();
  return 0;
}
