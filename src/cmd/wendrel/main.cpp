// The wendrel command: answers -version, hardens the process, raises its
// open-file limit, loads the configuration, sets up the process logger,
// installs the signal handling and runs the runner service until it returns
// or a signal asks it to stop.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "fetch/tables.h"
#include "httpx/warnlimit.h"
#include "logging/log.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "runner/config.h"
#include "runner/run.h"
#include "trvclient/client.h"
#include "trvsql/tables.h"
#include "version/version.h"
#include "wendrel/executor.h"
#include "wendrel/livescripts.h"
#ifdef WENDREL_TEST_BINARY
#include "tests/support/testlogexport.h"
#include "tests/support/testtimings.h"
#endif

namespace wendrel {
namespace {

// Exit statuses of the flag parser's outcomes, as Go's flag package has them.
constexpr int kExitFlagError = 2;

// ---- command line, the way Go's flag package reads it ----

enum class FlagOutcome { Run, Help, Error };

std::string usage(const char* prog) {
  return fmt::format("Usage of {}:\n  -version\n    \tprint the build version and exit\n", prog);
}

// Parses the flags: the one boolean flag "version" (with one or two dashes,
// optionally =value); "-h"/"-help" ask for the usage. Parsing stops at the
// first argument that is not a flag and after "--"; what follows is ignored.
FlagOutcome parseFlags(int argc, char** argv, bool& version) {
  const char* prog = argc > 0 ? argv[0] : "wendrel";
  auto fail = [&](const std::string& msg) {
    (void)base::WriteAll(2, msg + "\n" + usage(prog));  // a failed write is ignored
    return FlagOutcome::Error;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "version") {
      if (name == "help" || name == "h") {
        (void)base::WriteAll(2, usage(prog));
        return FlagOutcome::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      version = true;
    } else if (auto b = base::ParseBool(*value)) {
      version = *b;
    } else {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
    }
  }
  return FlagOutcome::Run;
}

// ---- signals ----

// What ends the serving phase first: a shutdown signal or the runner service
// returning. Each side reports once; the signal reader ignores later signals.
class Outcome {
 public:
  void Signalled() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  void ServiceReturned(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(err);
    cv_.notify_all();
  }
  // Waits for the first event; true when it was a signal.
  bool WaitFirst() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return signalled_ || result_.has_value(); });
    return !result_.has_value();
  }
  // Waits until the runner service has returned and gives its result.
  base::Error WaitService() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::optional<base::Error> result_;
};

// The tasks of the process. The signal reader is never joined: the process
// ends with _exit while it still waits for signals. The service task is
// joined once it has returned its outcome, so no finished thread is left
// unjoined at the exit.
struct ProcessTasks {
  Outcome outcome;
  base::Task signals;
  base::Task service;
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts later. Called before the first task starts: until then the signals
// keep their default action.
sigset_t blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Reads SIGINT and SIGTERM for the rest of the process: the first one starts
// the shutdown, later ones are consumed and ignored.
void readSignals(sigset_t set, Outcome* outcome) {
  bool first = true;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (first) {
      first = false;
      outcome->Signalled();
    }
  }
}

// The executor's options: the limits the runner runs with, SSH host names
// looked up by the system resolver (the empty resolver), outbound calls and
// log-export deliveries through guarded transports.
wendrel::Options executorOptions() {
  wendrel::Options opts;
  opts.outbound.transport = netguard::GuardedTransport();
  opts.logExport.transport = netguard::GuardedTransport();
#ifdef WENDREL_TEST_BINARY
  // Only the test build of this program trusts a test CA for deliveries.
  testsupport::UseTestLogExportCA(opts.logExport);
#endif
  return opts;
}

// The runner service with the executor that runs every claimed job.
base::Error runService(const base::Context& ctx, const runner::Config& cfg) {
  auto exec = std::make_shared<wendrel::Executor>(executorOptions());
  base::Error err = runner::Run(ctx, exec, exec, cfg);
  // Jobs still running were reported failed by the drain: their scripts
  // must not keep running beside a retry.
  wendrel::KillLiveScripts();
  return err;
}

// Text forms of the guard's lists for the start-up line.
template <class List>
logging::Value textList(const List& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if constexpr (requires { item.String(); })
      out.push_back(item.String());
    else
      out.emplace_back(item);
  }
  return logging::Value::Strings(out);
}

// The start-up sequence; the error that ended the runner, or none after
// -version, the help flag or a signal-driven shutdown. `exitCode` is set for
// the outcomes of the flag parser.
base::Error run(int argc, char** argv, int& exitCode) {
  // The storage package's tables and writer registry, built before anything else runs.
  (void)fetch::Tables();
  bool printVersion = false;
  switch (parseFlags(argc, argv, printVersion)) {
    case FlagOutcome::Help:
      exitCode = 0;
      return {};
    case FlagOutcome::Error:
      exitCode = kExitFlagError;
      return {};
    case FlagOutcome::Run:
      break;
  }
  if (printVersion) {
    (void)base::WriteAll(1, version::Version() + "\n");
    return {};
  }

  if (auto err = runner::HardenProcess())
    logging::Warn(
        "could not make this process non-dumpable; a remote task running as this uid can read "
        "/proc/<ppid>/environ, which includes PLV_RUNNER_KEY",
        {{"error", err}});
  runner::OpenFileLimits limits;
  if (auto err = runner::RaiseOpenFileLimit(limits))
    logging::Warn(
        "could not raise the open-file limit; a remote task may fail during startup with \"[Errno 24] Too many "
        "open files\"",
        {{"error", err}});
  else if (limits.soft > 0)
    logging::Info("open-file limit", {{"soft", limits.soft}, {"hard", limits.hard}});

  auto cfg = runner::LoadConfig();
  if (!cfg.ok()) return cfg.error();
#ifdef WENDREL_TEST_BINARY
  // Only the test build of this program shortens the runner's intervals.
  if (auto err = testsupport::ApplyTestTimingsFromEnv()) return err;
#endif

  logging::Setup(cfg->LogFormat, cfg->LogLevel);
  // The server URL may carry a password in its user information: never log it.
  logging::Info("starting Plovara wendrel",
                {{"version", version::Version()}, {"server", base::RedactURLText(cfg->ServerURL)}});
  logging::Info("netguard floors installed", {{"site_cidrs", textList(netguard::SiteCIDRs())},
                                              {"absolute_deny_addrs", textList(netguard::AbsoluteDenyAddrs())}});

  // Built with the process: the query service's client and tables and the
  // handlers' warning limiters.
  (void)trvclient::DefaultClient();
  (void)trvsql::SQLServerProcedures();
  (void)httpx::RequestWarnLimiter();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  // From here on SIGINT and SIGTERM never end the process by themselves. No
  // task has been started before this point.
  sigset_t sigs = blockShutdownSignals();
  auto* tasks = new ProcessTasks();  // lives until _exit
  Outcome* outcome = &tasks->outcome;
  tasks->signals = base::Task("signals", [sigs, outcome] { readSignals(sigs, outcome); });
  tasks->service = base::Task("runner", [ctx = ctx, cfg = *cfg, outcome] { outcome->ServiceReturned(runService(ctx, cfg)); });

  if (!outcome->WaitFirst()) {
    cancel();
    base::Error err = outcome->WaitService();
    tasks->service.Join();
    return err;
  }
  logging::Info("shutdown signal received");
  cancel();
  (void)outcome->WaitService();  // dropped after a signal
  tasks->service.Join();
  logging::Info("shutdown complete");
  return {};
}

}  // namespace
}  // namespace wendrel

int main(int argc, char** argv) {
  // Writes to a closed pipe fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Large buffers (a job's payload, a batch's body) are mapped on their own
  // and unmapped when freed: a fixed threshold keeps glibc from raising it
  // after the first large free and keeping such buffers in its heaps.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  int exitCode = 0;
  if (auto err = wendrel::run(argc, argv, exitCode)) {
    wendrel::logging::Error("startup failed", {{"error", err}});
    exitCode = 1;
  }
  // Static destructors must not run under live tasks: flush and leave.
  std::fflush(nullptr);
  _exit(exitCode);
}
