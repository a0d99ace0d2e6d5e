// Sequential small requests to a loopback server: through the HTTP layer
// (multi handle, context wake-up, header bookkeeping) against the same loop
// on a plain reused libcurl easy handle. Both send the same request: a small
// API call that asks for no compressed answer, as the service client's
// transport sends it. Prints the ratio (goal: <= 1.05).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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
  std::shared_ptr<const httpclient::Transport> t = [] {
    httpclient::TransportOptions o;
    o.disable_compression = true;
    return std::make_shared<const httpclient::Transport>(o);
  }();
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

// Time of one request on `loop`, averaged over `n` requests.
template <class L>
double nsPerRequest(L& loop, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) loop.once();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Many short rounds, the two loops interleaved (each going first in turn)
  // on connections kept open throughout: a round's pair of timings sees the
  // same load, and the median of the pairs' ratios ignores the rounds that
  // a burst of other work on a shared machine spoiled.
  plainLoop plain;
  layerLoop layer;
  for (int i = 0; i < 200; i++) plain.once(), layer.once();  // warm up: connections open, caches filled
  std::vector<double> plainNs, layerNs, ratios;
  for (int round = 0; round < 60; round++) {
    double p, l;
    if (round % 2 == 0) {
      p = nsPerRequest(plain, 300);
      l = nsPerRequest(layer, 300);
    } else {
      l = nsPerRequest(layer, 300);
      p = nsPerRequest(plain, 300);
    }
    plainNs.push_back(p);
    layerNs.push_back(l);
    ratios.push_back(l / p);
  }
  std::printf("plain easy handle: %.0f ns/request (median of rounds)\nlayer:             %.0f ns/request\n"
              "ratio layer/plain: %.2f (median of paired rounds; goal <= 1.05)\n",
              median(plainNs), median(layerNs), median(ratios));
  benchmark::Shutdown();
  return 0;
}
