// Threads and private memory per running local-script job, through the real
// binary: a `wendrel` child against the stand-in service on loopback, idle
// first, then with 100 local-script jobs running at once (each sleeping with
// its output pipes open). Prints the idle figures, the loaded ones and the
// difference per running job. Goal: at most 1 thread and 128 KiB each.
//
// Private memory is the runner process's Private_Clean + Private_Dirty from
// /proc/<pid>/smaps_rollup (the scripts' own processes are not counted; they
// are the script's, not the runner's). Run: build/<preset>/tests/runnerbin/perjob_bench [jobs]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/runnerproc.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;
using wendrel::fakeservice::FakeJob;
using wendrel::fakeservice::FakeService;
using wendrel::fakeservice::Route;

std::string scriptTask(const std::string& script) {
  std::string s = R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555",)"
                  R"("taskId":"11111111-2222-3333-4444-666666666666","taskName":"t","execMode":"local",)"
                  R"("scriptSource":"inline","timeoutS":600,"script":)";
  wendrel::base::json::AppendString(s, script);
  return s + "}";
}

// A "Name: <n> kB"-style field of a /proc file, in its unit; -1 when absent.
long procField(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

struct Sample {
  long threads = 0;
  long privateKiB = 0;
};

Sample sample(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  Sample s;
  s.threads = procField(base + "/status", "Threads:");
  s.privateKiB = procField(base + "/smaps_rollup", "Private_Clean:") + procField(base + "/smaps_rollup", "Private_Dirty:");
  return s;
}

// The runner's children: the scripts it runs, each the leader of its own
// process group.
std::vector<pid_t> scriptsOf(pid_t runner) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == runner) out.push_back(pid_t(std::atol(name.c_str())));
  }
  return out;
}

// The runner's threads by name, "name×count" joined by spaces.
std::string threadNames(pid_t pid) {
  std::map<std::string, int> by;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    ++by[comm];
  }
  std::string out;
  for (auto& [n, c] : by) out += (out.empty() ? "" : " ") + n + "x" + std::to_string(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 100;
  FakeService svc;
  svc.SetHeartbeatAnswer(R"({"maxConcurrent":)" + std::to_string(jobs) + R"(,"origin":"self_hosted"})");
  wendrel::testsupport::RunnerProcess r(svc.URL(), {{"PLV_LOG_LEVEL", "info"},
                                                       // The service's own intervals (status 3 s, pusher 1 s); only
                                                       // claims are fast, to fill the slots quickly.
                                                       {"PLV_RUNNER_TEST_TIMINGS", "poll=20ms"}});
  if (!r.started() || !svc.WaitFor(Route::Heartbeat, 2, 20s)) {
    std::fprintf(stderr, "runner did not start\n");
    return 1;
  }
  pid_t pid = r.pid();
  // Warm up the paths a job takes once (one short job), then let the pools
  // go idle, so the idle figure is a runner that has run a job before.
  svc.AddJob(FakeJob{.JobID = "warm", .Type = "quennet_task", .Plaintext = scriptTask("echo warm"), .Lane = "run"});
  if (!svc.WaitFor(Route::Result, 1, 20s)) {
    std::fprintf(stderr, "warm-up job got no result\n%s\n", r.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  Sample idle = sample(pid);
  std::string idleNames = threadNames(pid);

  for (int i = 0; i < jobs; ++i) {
    svc.AddJob(FakeJob{.JobID = "job-" + std::to_string(i),
                       .Type = "quennet_task",
                       .Plaintext = scriptTask("echo started; echo also >&2; sleep 600"),
                       .Lane = "run"});
  }
  if (!svc.WaitFor(Route::Ack, size_t(jobs) + 1, 60s) ||
      !wendrel::testsupport::WaitUntil([&] { return scriptsOf(pid).size() >= size_t(jobs); }, 60s)) {
    std::fprintf(stderr, "the jobs did not all start\n");
    return 1;
  }
  std::this_thread::sleep_for(7s);  // a few pusher and watcher ticks
  Sample busy = sample(pid);
  std::string busyNames = threadNames(pid);

  std::printf("idle runner:        %ld threads, %ld KiB private\n", idle.threads, idle.privateKiB);
  std::printf("%d jobs running:   %ld threads, %ld KiB private\n", jobs, busy.threads, busy.privateKiB);
  std::printf("idle threads: %s\nbusy threads: %s\n", idleNames.c_str(), busyNames.c_str());
  std::printf("per running job:    %.2f threads, %.1f KiB private (goal: <= 1 thread, <= 128 KiB)\n",
              double(busy.threads - idle.threads) / jobs, double(busy.privateKiB - idle.privateKiB) / jobs);
  // The scripts lead their own process groups: end each group, then the runner.
  for (pid_t p : scriptsOf(pid)) ::kill(-p, SIGKILL);
  r.signal(SIGKILL);
  return 0;
}
