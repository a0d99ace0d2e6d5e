// Whole log-export deliveries to a loopback collector.
//  - 10,000 events of about 300 bytes through deliverLogExport (https sink:
//    NDJSON, gzip, one POST) against one plain libcurl POST of the same
//    prepared body; also against the same work done naively (NDJSON,
//    compress2, plain POST). Prints the ratios (goal: at least 0.5 against
//    the plain POST).
//  - The memory a 100,000-event delivery adds on the delivering thread
//    (peak bytes allocated above the start) against the size of its
//    uncompressed body (goal: at most 2.5 times).
#include <curl/curl.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "logexport/https.h"
#include "netguard/netguard.h"
#include "runlog/runlog.h"
#include "tests/fakeservice/collector.h"
#include "wendrel/logexport.h"

// Allocation accounting for the delivering thread: every malloc family call
// made while `counting` is set on a thread adds to `current` (and `peak`);
// frees on that thread subtract.
namespace {
// The flag is per thread while the totals are shared, so work done by the collector's or other
// threads is left out unless they set it too.
thread_local bool counting = false;
std::atomic<long long> current{0}, peak{0};

void added(void* p) {
  if (!counting || !p) return;
  // The usable size, not the requested one, is added, because removed can read the same figure
  // back from the pointer alone. A block allocated before counting began but freed during it
  // lowers current, which may go below zero.
  long long now = current += static_cast<long long>(malloc_usable_size(p));
  long long was = peak.load();
  // A failed exchange reloads was, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > was && !peak.compare_exchange_weak(was, now)) {
  }
}
void removed(void* p) {
  if (counting && p) current -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
// These are glibc's own entry points. The definitions below replace the malloc family for the
// whole program, so calling malloc inside them would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  added(p);
  return p;
}
void* calloc(size_t a, size_t b) {
  // The overflow check on a * b is left to glibc, and the null it then returns is ignored by
  // added.
  void* p = __libc_calloc(a, b);
  added(p);
  return p;
}
void* realloc(void* old, size_t n) {
  // The old size must be read first, since after the call the block may have been moved or freed.
  removed(old);
  void* p = __libc_realloc(old, n);
  // When realloc fails for a non-zero size, the old block is still valid and is counted again. A
  // null result for size 0 means that it was freed, so nothing is added.
  added(p ? p : (n ? old : nullptr));
  return p;
}
void free(void* p) {
  // The size can be read only while the block is still allocated, so this comes before the free.
  removed(p);
  __libc_free(p);
}
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  // As POSIX has it, the error is the return value, and out is left untouched.
  if (!p) return ENOMEM;
  added(p);
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  added(p);
  return p;
}
}

namespace {

using namespace wendrel;

std::vector<logexport::Event> makeEvents(size_t n) {
  static const char* words[] = {"user",  "login", "failed", "from", "address", "session", "token",  "renewed",
                                "query", "took",  "ms",     "rows", "export",  "batch",   "worker", "retry",
                                "disk",  "quota", "alert",  "ok",   "denied",  "granted", "policy", "update"};
  // The fixed seed gives the same sequence on each run, so timings and sizes can be compared
  // between runs.
  std::mt19937 g(42);
  std::vector<logexport::Event> out(n);
  const auto ts = *base::ParseRFC3339("2024-05-01T12:00:00.123456Z");
  for (size_t i = 0; i < n; ++i) {
    auto& e = out[i];
    e.Schema = "plovara.log/1";
    // Starting at 1000000 keeps the number at seven digits for the sizes used here, so the IDs are
    // equally long.
    e.ID = "01HX" + std::to_string(1000000 + i);
    e.Timestamp = ts;
    // Indexes 0, 3, 6 and so on go to jobs and the others to audit; likewise each seventh event,
    // from index 0, is a warning.
    e.Stream = i % 3 ? "audit" : "jobs";
    e.Severity = i % 7 ? "info" : "warn";
    e.Tenant = "tenant-" + std::to_string(g() % 50);
    std::string msg;
    while (msg.size() < 100) msg += std::string(words[g() % 24]) + " " + std::to_string(g() % 10000) + " ";
    e.Message = msg;
    e.Attributes["job"] = base::json::Any::String("job-" + std::to_string(g() % 1000));
    e.Attributes["ms"] = base::json::Any::Number(static_cast<double>(g() % 5000) / 10);
  }
  return out;
}

double best(const std::function<void()>& f, int reps) {
  // The smallest time is kept, because interference from the rest of the system mostly adds time.
  // The start value is larger than any real run.
  double b = 1e18;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

// libcurl takes a count smaller than it passed as a write error, so the full size is returned.
// Without a callback the response would go to stdout.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// One plain POST of `body` on a reused easy handle.
struct plainPost {
  CURL* e = curl_easy_init();
  curl_slist* h = nullptr;
  plainPost(const std::string& url, const std::string& body) {
    h = curl_slist_append(h, "Content-Type: application/x-ndjson");
    h = curl_slist_append(h, "Content-Encoding: gzip");
    // An empty value removes the header. Otherwise libcurl may send "Expect: 100-continue" for a
    // larger body and wait for the answer, which would distort the timing.
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    // libcurl keeps this pointer without copying, so body must outlive the object. In main,
    // prepared is declared before plain and so is destroyed after it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those set in the environment, so the request
    // goes straight to the loopback collector.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  ~plainPost() {
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
  }
  bool once() {
    long code = 0;
    return curl_easy_perform(e) == CURLE_OK && curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
           code == 200;
  }
};

bool deliver(const std::string& url, const std::vector<logexport::Event>& events) {
  // Each call makes a new context and run log, so the timing includes registering the secret and
  // building the sender.
  runnerjob::Result r = ::wendrel::wendrel::deliverLogExport(runlog::With(base::Context::Background(), runlog::New()), {}, "https",
                                               {{"endpoint", url}}, {{"signing_secret", "bench-secret-1"}}, events);
  return r.Status == "success";
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The collector listens on loopback, so the guard must allow that address before the first
  // delivery.
  if (auto err = netguard::SetAllowedCIDRs({"127.0.0.1/32"})) {
    std::fprintf(stderr, "guard: %s\n", err.message().c_str());
    return 1;
  }
  fakeservice::Collector collector;
  const std::string url = collector.Origin() + "/ingest";

  // Speed: 10,000 events.
  const auto events = makeEvents(10000);
  const std::string ndjson = *logexport::formatNDJSON(events);
  const std::string prepared = *logexport::encodeNDJSONBody(events);
  plainPost plain(url, prepared);
  // The && skips the plain POST if the delivery fails; ok is then false and stays so, and the
  // program stops after the timing.
  bool ok = deliver(url, events) && plain.once();  // warm up: connections open
  double ours = 1e18, post = 1e18, naive = 1e18;
  // The three variants take turns in each round, so a slow spell of the machine is less likely to
  // hit just one. Each figure is the best of 15 runs.
  for (int round = 0; round < 3; ++round) {
    // The delivery stands before && so that it runs, and is timed, even after an earlier failure.
    ours = std::min(ours, best([&] { ok = deliver(url, events) && ok; }, 5));
    post = std::min(post, best([&] { ok = plain.once() && ok; }, 5));
    naive = std::min(naive, best(
                                [&] {
                                  std::string nd = *logexport::formatNDJSON(events);
                                  std::string out(compressBound(nd.size()), '\0');
                                  // compress2 reads len as the room in out and overwrites it with
                                  // the compressed size.
                                  uLongf len = out.size();
                                  compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                                            reinterpret_cast<const Bytef*>(nd.data()), nd.size(), 6);
                                  // The compressed copy only costs time. The POST sends the
                                  // prepared gzip body, so it moves the same bytes as the plain
                                  // variant.
                                  ok = plain.once() && ok;
                                },
                                5));
  }
  if (!ok) {
    std::fprintf(stderr, "a delivery failed\n");
    return 1;
  }
  std::printf("10,000 events: NDJSON %zu bytes (%.0f per event), sent %zu bytes\n", ndjson.size(),
              static_cast<double>(ndjson.size()) / events.size(), prepared.size());
  std::printf("deliverLogExport: %.2f ms\nplain libcurl POST of the prepared body: %.2f ms\n"
              "naive NDJSON + compress2 + plain POST: %.2f ms\n",
              ours * 1e3, post * 1e3, naive * 1e3);
  // Higher is better for the delivery: a 4 ms POST against an 8 ms delivery gives 0.50, just
  // meeting the goal.
  std::printf("ratio plain POST / delivery: %.2f (goal >= 0.50)\nratio naive / delivery: %.2f\n", post / ours,
              naive / ours);

  // Memory: 100,000 events.
  const auto big = makeEvents(100000);
  // The body is formatted here only for its size and is freed before counting starts, so it does
  // not enter the peak.
  const size_t bodySize = logexport::formatNDJSON(big)->size();
  // The totals are reset just before the flag is set, and the events already exist, so the peak
  // shows only what the delivery itself adds.
  current = 0;
  peak = 0;
  counting = true;
  bool bigOk = deliver(url, big);
  // Counting stops before the printf, which may allocate too.
  counting = false;
  std::printf("100,000 events: uncompressed body %zu bytes; delivery added at most %lld bytes (%.2f times the body; "
              "goal <= 2.5)%s\n",
              bodySize, peak.load(), static_cast<double>(peak.load()) / static_cast<double>(bodySize),
              bigOk ? "" : " [delivery failed]");
  (void)netguard::SetAllowedCIDRs({});
  return bigOk ? 0 : 1;
}
