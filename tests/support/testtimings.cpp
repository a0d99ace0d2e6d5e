/*
 * Turns a comma-separated list of name=duration entries into runner timings.
 * ApplyTestTimingsFromEnv starts from the timings in force, has ParseTestTimings change a copy,
 * and installs that copy only when the whole list parsed. Names not listed therefore keep their
 * current values.
 */
#include "tests/support/testtimings.h"

#include <chrono>
#include <cstdlib>

#include "base/strings.h"

namespace wendrel::testsupport {

namespace {
constexpr const char* kVariable = "PLV_RUNNER_TEST_TIMINGS";
}  // namespace

base::Error ParseTestTimings(std::string_view text, runner::RunnerTimings& into) {
  // Entries go into this copy; `into` is written only after the last one, so an error midway
  // leaves it as it was.
  runner::RunnerTimings t = into;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // An empty rest ends the loop, so a trailing comma is harmless; "ack=10ms,,poll=20ms" yields
    // an empty entry, skipped below.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      return base::Errorf("{}: entry {} is not name=duration", kVariable, base::Quote(entry));
    std::string_view name = entry.substr(0, eq);
    auto d = base::ParseDuration(entry.substr(eq + 1));
    if (!d.ok()) return base::Errorf("{}: {}: {}", kVariable, base::Quote(name), d.error());
    // The check below sees the converted value, so a duration the cast truncates to zero is
    // refused too.
    base::Duration v = std::chrono::duration_cast<base::Duration>(*d);
    // Every one of these is a period or a limit: zero would make the periodic
    // tasks divide by it, a negative one would fire at once forever.
    if (v <= base::Duration::zero())
      return base::Errorf("{}: {}: must be a positive duration", kVariable, base::Quote(name));
    // A name given twice keeps its last value.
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
    else return base::Errorf("{}: unknown name {}", kVariable, base::Quote(name));
  }
  into = t;
  return {};
}

base::Error ApplyTestTimingsFromEnv() {
  const char* v = std::getenv(kVariable);
  if (v == nullptr || *v == 0) return {};
  runner::RunnerTimings t = runner::Timings();
  if (auto err = ParseTestTimings(v, t)) return err;
  runner::SetTimings(t);
  return {};
}

}  // namespace wendrel::testsupport
