/*
 * Drives the runner from start-up to shutdown. The calling thread brings the service up and then
 * serves the run lane itself, while two further tasks send heartbeats and serve the test lane.
 * They share the service client, the run gate and the job runner, all owned by Run, so both tasks
 * are joined before it returns. Heartbeat answers feed back into the process: they set the
 * private-networks flag, may bind the error tracker and resize the run gate. Shutdown goes from
 * the claimers to the jobs to the notice, so nothing new is claimed while jobs drain.
 */
#include "runner/run.h"

#include <errno.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "logging/bind.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "logging/sentry_client.h"
#include "netguard/netguard.h"
#include "runner/gate.h"
#include "runner/lanes.h"
#include "runner/listener.h"
#include "runner/postresult.h"
#include "runner/timings.h"
#include "runner/workers.h"
#include "runnerjob/seal.h"

namespace wendrel::runner {

namespace {

constexpr int kFirstHeartbeatAttempts = 12;

// A data source name that never resolves (RFC 2606 reserves .invalid): every
// envelope leaves through the service's tunnel.
constexpr const char* kPlaceholderDSN = "https://runner@wendrel-runner.invalid/1";

// The error tracker is bound at most once per process; its flush operation
// is kept for the end of Run.
struct trackerBinding {
  // Guards both members below; it is not held while binding or flushing.
  std::mutex mu;
  // Set before the attempt and never reset, so a failed binding is not tried again in this
  // process.
  bool attempted = false;
  std::shared_ptr<logging::FlushFunc> flush;
};
trackerBinding& binding() {
  static auto* b = new trackerBinding;  // process-wide, never destroyed
  return *b;
}

// Hands out a shared copy, so the caller can run a slow flush without holding the lock. Null until
// a binding has succeeded.
std::shared_ptr<logging::FlushFunc> storedFlush() {
  std::lock_guard<std::mutex> l(binding().mu);
  return binding().flush;
}

// Runs `fn` when the scope ends.
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
// Lets a guard be declared from a lambda, whose type cannot be spelled out.
template <class F>
atExit(F) -> atExit<F>;

void bindSentry(bool enabled, const std::shared_ptr<const serverClient>& client, const heartbeatResult& answer) {
  // An answer without tracker settings returns before the attempt is recorded, so a later
  // heartbeat can still bind.
  if (!enabled || !answer.Sentry) return;
  auto& b = binding();
  {
    std::lock_guard<std::mutex> l(b.mu);
    if (b.attempted) return;
    b.attempted = true;
  }
  const heartbeatSentry& s = *answer.Sentry;
  logging::SentryConfig cfg;
  cfg.DSN = kPlaceholderDSN;
  cfg.Environment = s.Environment;
  cfg.TracesSampleRate = s.TracesSampleRate;
  // The C library's name for the running program, without its directory.
  cfg.Component = program_invocation_short_name;
  cfg.MinLogLevel = logging::kWarn;
  cfg.HTTPTransport = tunnelRoundTripper(std::make_shared<sentryTunnel>(client));
  auto [flush, err] = logging::BindSentry(std::move(cfg));
  if (err) {
    logging::Warn("runner: could not bind Sentry; continuing without error reporting", {{"error", err}});
    return;
  }
  {
    std::lock_guard<std::mutex> l(b.mu);
    b.flush = std::make_shared<logging::FlushFunc>(std::move(flush));
  }
  auto scope = logging::sentry::CurrentHub()->scope();
  scope->SetTag("runner.id", s.RunnerID);
  scope->SetTag("runner.name", s.RunnerName);
  if (!s.TenantID.empty()) scope->SetTag("tenant.id", s.TenantID);
  if (!s.TenantSlug.empty()) scope->SetTag("tenant.slug", s.TenantSlug);
}

// One heartbeat of the heartbeat task.
void heartbeatTick(const Config& cfg, const std::shared_ptr<serverClient>& client, const runnerjob::Key& pub,
                   gate& runGate, const base::Context& ctx) {
  auto answer = client->heartbeat(ctx, pub);
  if (!answer.ok()) {
    base::Error err = answer.error();
    // A refusal is logged as an error and marked to be skipped by the tracker; other failures are
    // warnings. Both return early, so the gate keeps its last limit.
    if (auto* s = base::As<httpStatusError>(err); s && s->Status == 409)
      logging::Error("heartbeat refused: this replica is over the plan's max_replicas and will not be given work",
                     {{"error", err}, logging::SentrySkip()});
    else
      logging::Warn("heartbeat failed", {{"error", err}});
    return;
  }
  applyOrigin(*answer);
  bindSentry(cfg.SentryEnabled, client, *answer);
  int64_t limit = sizeRunGate(cfg.MaxConcurrent, answer->MaxConcurrent);
  int64_t previous = client->effectiveConcurrency();
  // A change from 4 to 2 resizes the gate and then updates the client, whose later heartbeats
  // report 2.
  if (limit != previous) {
    logging::Info("runner concurrency changed", {{"maxConcurrent", limit}, {"previous", previous}});
    runGate.setLimit(limit);
    client->setEffectiveConcurrency(limit);
  }
}

}  // namespace

int64_t sizeRunGate(int64_t override, int64_t serverConfigured) {
  // Zero and negative values count as unset, so the result is at least 1: (3, 10) gives 3, (0, 4)
  // gives 4 and (0, 0) gives 1.
  if (override >= 1) return override;
  if (serverConfigured >= 1) return serverConfigured;
  return 1;
}

void applyOrigin(const heartbeatResult& answer) {
  bool allowed = answer.selfHosted();
  // The flag is set on each answer; the returned old value serves only to log real changes.
  bool previous = netguard::SetPrivateNetworksAllowed(allowed);
  if (previous != allowed)
    logging::Info("netguard mode set from server", {{"origin", answer.Origin}, {"privateNetworksAllowed", allowed}});
}

void drainInFlight(const serverClient& client, const std::shared_ptr<base::WaitGroup>& jobs, const inFlightMap& inFlight) {
  // Signals when every job task has ended; left behind when jobs outlive the
  // wait (it co-owns only the signal).
  auto [allDone, signal] = base::WithCancel(base::Context::Background());
  startPooledTask([jobs, signal = signal] {
    jobs->Wait();
    signal();
  });
  if (allDone.WaitFor(Timings().drainWait)) return;
  // The waiting task is left behind, still waiting for the jobs.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), Timings().drainReportTimeout);
  for (const ClaimedJob& job : inFlight.snapshot()) {
    logging::Warn("runner: shutting down with a job still running; reporting it failed so the server can release the slot",
                  {{"jobID", job.JobID}});
    // This does not cancel the job: one that finishes later still posts its own result after this
    // one.
    postResult(ctx, client, job, runnerjob::Failed("the runner shut down before this job finished"));
  }
  cancel();
}

void announceShutdown(const serverClient& client) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), Timings().shutdownNoticeTimeout);
  // Best effort: a failure is logged and does not change what Run returns.
  if (auto err = client.shutdown(ctx))
    logging::Warn("runner: could not announce shutdown; this replica will read Online until its heartbeat goes stale",
                  {{"error", err}});
  cancel();
}

base::Error Run(const base::Context& ctx, std::shared_ptr<runnerjob::Executor> exec,
                std::shared_ptr<runnerjob::TestExecutor> testExec, Config cfg) {
  const RunnerTimings& tm = Timings();
  base::Duration poll = tm.pollOverride ? *tm.pollOverride : std::chrono::duration_cast<base::Duration>(cfg.PollInterval);
  base::Duration heartbeatEvery =
      tm.heartbeatOverride ? *tm.heartbeatOverride : std::chrono::duration_cast<base::Duration>(cfg.HeartbeatInterval);
  // The heartbeat task divides by this interval when it catches up, so it must be above zero. This
  // also covers an override.
  if (heartbeatEvery <= base::Duration::zero()) heartbeatEvery = std::chrono::seconds(30);

  // The key pair; its error is returned unchanged.
  auto keys = runnerjob::DeriveKeypair(cfg.APIKey);
  if (!keys.ok()) return keys.error();
  const runnerjob::Key pub = keys->Public;
  const runnerjob::Key priv = keys->Private;

  // The service client.
  ReplicaInfo replica = ResolveReplica();
  // The first heartbeat reports the raw override, 0 when unset, since the real limit depends on
  // its answer.
  replica.EffectiveConcurrency = cfg.MaxConcurrent;
  auto client = std::make_shared<serverClient>(cfg.ServerURL, cfg.APIKey, replica, cfg.MaxConcurrent);

  // Shared job state.
  if (!testExec) testExec = std::dynamic_pointer_cast<runnerjob::TestExecutor>(exec);
  // Starts at 0 and is sized after the first answer; the run lane starts only after that.
  auto runGate = std::make_shared<gate>(0);
  jobRunner jr;
  jr.ctx = ctx;
  jr.client = client;
  jr.exec = exec;
  jr.testExec = testExec;
  jr.pub = pub;
  jr.priv = priv;
  // Zero or a negative timeout selects the default.
  jr.jobTimeout = cfg.JobTimeout > std::chrono::nanoseconds::zero()
                      ? std::chrono::duration_cast<base::Duration>(cfg.JobTimeout)
                      : tm.defaultJobTimeout;
  jr.poll = poll;
  base::WaitGroup loops;

  // The local listener; stopped on every way out.
  auto stopListener = startHealthServer(ctx, cfg.HTTPAddr, pub, priv, cfg.TLSCertFile, cfg.TLSKeyFile);
  atExit listenerGuard{[&] { stopListener(); }};
  if (!cfg.HTTPAddr.empty())
    logging::Info("runner health listener started",
                  {{"addr", cfg.HTTPAddr}, {"tls", !cfg.TLSCertFile.empty()}, {"hooks", false}});

  // The first heartbeats.
  heartbeatResult first;
  for (int attempt = 1;; ++attempt) {
    auto answer = client->heartbeat(ctx, pub);
    if (answer.ok()) {
      first = *answer;
      applyOrigin(first);
      bindSentry(cfg.SentryEnabled, client, first);
      break;
    }
    base::Error err = answer.error();
    if (auto* s = base::As<httpStatusError>(err); s && s->Status == 409)
      return base::Errorf("runner refused by server: {}", err);
    logging::Warn("initial heartbeat failed, retrying", {{"attempt", attempt}, {"error", err}});
    // The wait comes before the attempt check, so the twelfth failure is also followed by one poll
    // interval, and a context ending in that wait returns its own error instead.
    if (!base::SleepFor(ctx, poll)) return ctx.Err();
    if (attempt == kFirstHeartbeatAttempts)
      return base::Errorf("initial heartbeat after {} attempts: {}", kFirstHeartbeatAttempts, err);
  }

  // From here on every return flushes the error tracker.
  atExit flushGuard{[] {
    if (auto f = storedFlush()) (*f)();
  }};

  // The heartbeat task.
  loops.Add(1);
  base::Task heartbeatTask("heartbeat", [&] {
    auto next = base::NowPlus(heartbeatEvery);
    while (!ctx.WaitUntil(next)) {
      // An exception leaving the loop would end the heartbeats and skip Done, so one bad tick is
      // reported and the loop goes on.
      try {
        heartbeatTick(cfg, client, pub, *runGate, ctx);
      } catch (...) {
        logging::ReportPanic(ctx, "runner: heartbeat panicked", std::current_exception());
      }
      auto now = base::Clock::now();
      next = base::AddSaturating(next, heartbeatEvery);
      // Skips missed ticks but stays on the grid. With a 30 s interval, a tick due at 0 that ends
      // at 95 gives next = 30, then 30 + 2 * 30 = 90: one late tick follows at once, and the one
      // after is due at 120.
      if (next <= now) next += ((now - next) / heartbeatEvery) * heartbeatEvery;
    }
    loops.Done();
  });

  // Size the run gate.
  int64_t limit = sizeRunGate(cfg.MaxConcurrent, first.MaxConcurrent);
  runGate->setLimit(limit);
  logging::Info("runner concurrency configured",
                {{"maxConcurrent", limit},
                 {"envOverride", cfg.MaxConcurrent},
                 {"serverConfigured", first.MaxConcurrent},
                 {"jobTimeout", jr.jobTimeout},
                 {"probeConcurrency", kTestLaneSlots}});
  client->setEffectiveConcurrency(limit);

  // The post-sizing heartbeat.
  if (auto answer = client->heartbeat(ctx, pub); answer.ok())
    applyOrigin(*answer);
  else
    logging::Warn("post-sizing heartbeat failed", {{"error", answer.error()}});

  // The test lane.
  loops.Add(1);
  base::Task testLane("lane-test", [&] {
    // A gate of its own, so a full run gate cannot hold back test claims.
    auto testGate = std::make_shared<gate>(kTestLaneSlots);
    runLane(testGate, ctx, "test", poll, *client, jr);
    loops.Done();
  });

  // The run lane, until the runner's context ends.
  runLane(runGate, ctx, "run", poll, *client, jr);

  // Shutdown: the loops, the listener, the jobs, the notice.
  loops.Wait();
  heartbeatTask.Join();
  testLane.Join();
  // The guard calls this again on return, so stopping happens twice on this path.
  stopListener();
  drainInFlight(*client, jr.jobs, *jr.inFlight);
  announceShutdown(*client);
  return {};
}

}  // namespace wendrel::runner
