// Memory of the idle runner, through the product binary: a `wendrel` child
// against the stand-in service on loopback, measured from
// /proc/<pid>/smaps_rollup once its first heartbeats are answered, beside a
// baseline process measured the same way (`sleep`, the smallest program of
// the machine). Goals: private (Private_Clean + Private_Dirty) at most
// 2.5 MiB, PSS at most 5 MiB, RSS at most 16 MiB. Also prints how many
// shared objects the runner maps. Run by hand:
// build/<preset>/tests/runnerbin/idlemem_bench
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/fakeservice/fakeservice.h"
#include "tests/support/runnerproc.h"

namespace {

using namespace std::chrono_literals;
using wendrel::fakeservice::FakeService;
using wendrel::fakeservice::Route;

struct Figures {
  long rss = 0, pss = 0, priv = 0;  // KiB
};

long field(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

Figures measure(pid_t pid) {
  const std::string p = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  return {field(p, "Rss:"), field(p, "Pss:"), field(p, "Private_Clean:") + field(p, "Private_Dirty:")};
}

// The distinct shared objects the process maps.
size_t sharedObjects(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(f, line)) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find(".so", at) != std::string::npos) libs.insert(line.substr(at));
  }
  return libs.size();
}

double mib(long kib) { return double(kib) / 1024.0; }

}  // namespace

int main() {
  FakeService svc;
  svc.SetHeartbeatAnswer(R"({"maxConcurrent":4,"origin":"self_hosted"})");
  wendrel::testsupport::RunnerProcess r(svc.URL(), {{"PLV_LOG_LEVEL", "info"}});
  if (!r.started() || !svc.WaitFor(Route::Heartbeat, 1, 20s)) {
    std::fprintf(stderr, "runner did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const Figures runner = measure(r.pid());
  const size_t libs = sharedObjects(r.pid());

  pid_t base = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawnp(&base, "sleep", nullptr, nullptr, argv, envp) != 0) return 1;
  std::this_thread::sleep_for(300ms);
  const Figures sleeper = measure(base);
  ::kill(base, SIGKILL);
  ::waitpid(base, nullptr, 0);
  r.signal(SIGKILL);

  std::printf("idle runner: RSS %.1f MiB, PSS %.1f MiB, private %.2f MiB, %zu shared objects\n", mib(runner.rss),
              mib(runner.pss), mib(runner.priv), libs);
  std::printf("sleep:       RSS %.1f MiB, PSS %.1f MiB, private %.2f MiB\n", mib(sleeper.rss), mib(sleeper.pss),
              mib(sleeper.priv));
  std::printf("ratio to sleep: RSS %.1fx, private %.1fx\n", double(runner.rss) / double(sleeper.rss),
              double(runner.priv) / double(sleeper.priv));
  const bool ok = runner.priv <= 2560 && runner.pss <= 5120 && runner.rss <= 16384;
  std::printf("goals (private <= 2.5 MiB, PSS <= 5 MiB, RSS <= 16 MiB): %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
