#include "runner/timings.h"

#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace wendrel::runner {

namespace {
RunnerTimings& store() {
  static RunnerTimings t;
  return t;
}
}  // namespace

const RunnerTimings& Timings() { return store(); }
void SetTimings(const RunnerTimings& t) { store() = t; }

base::Error ParseTestTimings(std::string_view spec, RunnerTimings& into) {
  RunnerTimings t = into;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view entry = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      return base::Errorf("PLV_RUNNER_TEST_TIMINGS: entry {} is not name=duration", base::Quote(entry));
    std::string_view name = entry.substr(0, eq);
    auto d = base::ParseDuration(entry.substr(eq + 1));
    if (!d.ok()) return base::Errorf("PLV_RUNNER_TEST_TIMINGS: {}: {}", base::Quote(name), d.error());
    base::Duration v = std::chrono::duration_cast<base::Duration>(*d);
    if (name == "ack") t.ackRetryWait = v;
    else if (name == "status") t.statusPoll = v;
    else if (name == "pusher") t.pusherTick = v;
    else if (name == "pushpost") t.pusherPostTimeout = v;
    else if (name == "result") t.resultRetryWait = v;
    else if (name == "drain") t.drainWait = v;
    else if (name == "drainreport") t.drainReportTimeout = v;
    else if (name == "shutdown") t.shutdownNoticeTimeout = v;
    else if (name == "listener") t.listenerShutdown = v;
    else if (name == "poll") t.pollOverride = v;
    else if (name == "heartbeat") t.heartbeatOverride = v;
    else return base::Errorf("PLV_RUNNER_TEST_TIMINGS: unknown name {}", base::Quote(name));
  }
  into = t;
  return {};
}

base::Error ApplyTestTimingsFromEnv() {
  const char* v = std::getenv("PLV_RUNNER_TEST_TIMINGS");
  if (v == nullptr || *v == 0) return {};
  RunnerTimings t = Timings();
  if (auto err = ParseTestTimings(v, t)) return err;
  SetTimings(t);
  return {};
}

}  // namespace wendrel::runner
