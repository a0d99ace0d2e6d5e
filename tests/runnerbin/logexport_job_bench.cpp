// A log-export job through the product binary, against the stand-in service
// and a collector on loopback:
//   - speed: a batch of 10,000 events, from the job's acknowledgement to its
//     result at the service, against `gzip -6 | curl` posting the same
//     bodies to the same collector (the baseline; 5 runs side by side,
//     prints baseline / runner, goal at least 0.8);
//   - memory: the runner's peak resident memory (VmHWM of /proc/PID/status)
//     over one job of 100,000 events, against the size of its payload (goal
//     at most 4 times), and its resident memory while idle before and after
//     (goal: within 10 MiB).
// Run by hand: build/<preset>/tests/runnerbin/logexport_job_bench [runs]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/runnerproc.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;
using wendrel::fakeservice::Collector;
using wendrel::fakeservice::FakeJob;
using wendrel::fakeservice::FakeService;
using wendrel::fakeservice::Route;
using Clock = std::chrono::steady_clock;

std::string batch(const std::string& endpoint, int n) {
  std::string s = R"({"_type":"test","mode":"test_log_export","logExport":{"type":"https","values":{"endpoint":)";
  wendrel::base::json::AppendString(s, endpoint);
  s += R"(},"secrets":{},"events":[)";
  char buf[512];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"(%s{"schema":"plovara.log/v1","id":"evt-%08d","timestamp":"2024-05-01T12:%02d:%02d.%06dZ",)"
                  R"("stream":"app","severity":"%s","message":"GET /api/orders/%d answered 200 in %d ms \"ok\" <cached>",)"
                  R"("tenant":"t-%d","attributes":{"host":"web-%d","region":"eu-west-1","n":%d,"ratio":0.%d}})",
                  i ? "," : "", i, (i / 60) % 60, i % 60, i % 1000000, i % 3 == 0 ? "warn" : "info", i, i % 900,
                  i % 7, i % 12, i, i % 97);
    s += buf;
  }
  return s + "]}}";
}

long procKiB(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one job and returns ack→result, or a negative value.
double runJob(FakeService& svc, const std::string& id, const std::string& plaintext) {
  size_t results = svc.Requests(Route::Result).size();
  svc.AddJob(FakeJob{.JobID = id, .Type = "test", .Purpose = "test", .Plaintext = plaintext});
  if (!svc.WaitFor(Route::Result, results + 1, 120s)) return -1;
  Clock::time_point ack, result;
  for (const auto& r : svc.Requests()) {
    if (r.jobID != id) continue;
    if (r.route == static_cast<int>(Route::Ack)) ack = r.at;
    if (r.route == static_cast<int>(Route::Result)) {
      result = r.at;
      if (r.body.find("\"success\"") == std::string::npos) {
        std::fprintf(stderr, "job %s failed: %s\n", id.c_str(), r.body.c_str());
        return -1;
      }
    }
  }
  return ms(result - ack);
}

// `gzip -6 | curl` of each body in turn (the bodies uncompressed on disk).
double baseline(const std::vector<std::string>& files, const std::string& url) {
  auto t0 = Clock::now();
  for (const auto& f : files) {
    std::string cmd = "gzip -6 < " + f +
                      " | curl -s -o /dev/null -H 'Content-Type: application/x-ndjson' "
                      "-H 'Content-Encoding: gzip' --data-binary @- " + url;
    if (std::system(cmd.c_str()) != 0) return -1;
  }
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  Collector collector;
  const std::string endpoint = collector.Origin() + "/in";
  char dir[] = "/tmp/logexport_job_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;

  // Speed.
  {
    FakeService svc;
    svc.SetHeartbeatAnswer(R"({"maxConcurrent":4,"origin":"self_hosted"})");
    wendrel::testsupport::RunnerProcess r(svc.URL(), {{"PLV_LOG_LEVEL", "info"}});
    if (!r.started() || !svc.WaitFor(Route::Heartbeat, 1, 20s)) {
      std::fprintf(stderr, "runner did not start\n");
      return 1;
    }
    const std::string plain = batch(endpoint, 10000);
    if (runJob(svc, "warm", batch(endpoint, 10)) < 0) return 1;
    std::printf("10,000 events (%zu bytes of payload JSON), ack to result vs gzip -6 | curl of the same bodies\n",
                plain.size());
    for (int i = 0; i < runs; ++i) {
      size_t before = collector.Requests().size();
      double job = runJob(svc, "job-" + std::to_string(i), plain);
      if (job < 0) return 1;
      // The bodies the runner sent, uncompressed, for the baseline.
      auto reqs = collector.Requests();
      std::vector<std::string> files;
      for (size_t k = before; k < reqs.size(); ++k) {
        std::string gz = std::string(dir) + "/body" + std::to_string(k) + ".gz";
        std::ofstream(gz, std::ios::binary) << reqs[k].body;
        std::string f = std::string(dir) + "/body" + std::to_string(k);
        std::string cmd = "gzip -dc < " + gz + " > " + f + " 2>/dev/null || cp " + gz + " " + f;
        if (std::system(cmd.c_str()) != 0) return 1;
        files.push_back(f);
      }
      double base = baseline(files, endpoint);
      std::printf("run %d: runner %.1f ms (%zu requests), gzip -6 | curl %.1f ms, ratio %.2f (goal 0.8)\n", i + 1, job,
                  files.size(), base, base / job);
    }
    r.signal(SIGKILL);
  }

  // Memory, in a runner of its own.
  {
    FakeService svc;
    svc.SetHeartbeatAnswer(R"({"maxConcurrent":4,"origin":"self_hosted"})");
    wendrel::testsupport::RunnerProcess r(svc.URL(), {{"PLV_LOG_LEVEL", "info"}});
    if (!r.started() || !svc.WaitFor(Route::Heartbeat, 1, 20s)) return 1;
    if (runJob(svc, "warm", batch(endpoint, 10)) < 0) return 1;
    std::this_thread::sleep_for(2s);
    const long idleBefore = procKiB(r.pid(), "VmRSS:");
    const long hwmBefore = procKiB(r.pid(), "VmHWM:");
    const std::string plain = batch(endpoint, 100000);
    double job = runJob(svc, "big", plain);
    if (job < 0) return 1;
    std::this_thread::sleep_for(3s);
    const long peak = procKiB(r.pid(), "VmHWM:");
    const long idleAfter = procKiB(r.pid(), "VmRSS:");
    const double payloadKiB = double(plain.size()) / 1024;
    std::printf("100,000 events, payload %.1f MiB, job %.0f ms\n", payloadKiB / 1024, job);
    std::printf("peak resident %.1f MiB (before the job %.1f MiB) = %.2f x payload (goal 4)\n", peak / 1024.0,
                hwmBefore / 1024.0, peak / payloadKiB);
    std::printf("idle resident before %.1f MiB, after %.1f MiB, difference %.1f MiB (goal 10)\n", idleBefore / 1024.0,
                idleAfter / 1024.0, (idleAfter - idleBefore) / 1024.0);
    r.signal(SIGKILL);
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
