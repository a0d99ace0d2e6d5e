#include "runner/supervise.h"

#include <malloc.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "fetch/records.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runlog/runlog.h"
#include "runner/postresult.h"
#include "runner/pusher.h"
#include "runner/timings.h"
#include "runner/workers.h"
#include "runnerjob/seal.h"

namespace wendrel::runner {

namespace {

const base::ContextKey<ExternalRefReporter> externalRefKey{"runner.externalRef"};

constexpr size_t kMaxInlineServiceLog = 1048576;

// Jobs whose payload (base64) is at least this large give their memory back
// to the system when they end.
constexpr size_t kTrimAfterPayloadBytes = 4 << 20;

// Runs the pusher's stop at most once; a first failure is repeated to later
// callers.
class onceStop {
 public:
  explicit onceStop(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    std::lock_guard<std::mutex> l(mu_);
    if (called_) {
      if (failure_) std::rethrow_exception(failure_);
      return;
    }
    called_ = true;
    try {
      fn_();
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

 private:
  std::mutex mu_;
  bool called_ = false;
  std::exception_ptr failure_;
  std::function<void()> fn_;
};

std::string internalErrorText(const std::string& eventID) {
  std::string t = "runner internal error";
  if (!eventID.empty()) t += " (ref " + eventID + ")";
  return t;
}

struct jobTaskState {
  jobRunner jr;
  std::shared_ptr<gate> g;
  ClaimedJob job;
  std::string stagedBodyPath;
  std::function<void()> done;
  base::Context jobCtx = base::Context::Background();
  base::CancelFunc cancelJob;
  uint64_t inFlightTag = 0;
};

void jobTask(const std::shared_ptr<jobTaskState>& st) {
  const ClaimedJob& job = st->job;
  bool confirmed = false;
  bool handedToRunOne = false;
  std::function<void()> stopWatcher;
  std::shared_ptr<onceStop> stopLogs;
  std::exception_ptr panic;

  // The task's work up to and including runOne; it returns early when the
  // job was not confirmed and must not start.
  auto work = [&]() {
    // Acknowledge (a webhook job is confirmed by the relay's authorisation).
    if (st->stagedBodyPath.empty()) {
      if (auto err = st->jr.confirmDelivery(st->jobCtx, job)) {
        logging::Error(
            "runner: could not confirm receipt of this job; NOT starting it, so the server can safely requeue it",
            {{"jobID", job.JobID}, {"error", err}});
        return;
      }
    }
    confirmed = true;
    // The cancellation watcher and the log pusher: their requests run on
    // the shared HTTP loop, so this thread only runs the job.
    stopWatcher = watchJobCancellation(st->jobCtx, st->jr.client, job.JobID, st->cancelJob);
    // The log pusher and the run log that feeds it.
    auto client = st->jr.client;
    auto ops = newLogPusher(
        AsyncLogPoster([client](const std::string& id, const std::string& chunk, bool replace, int64_t seq,
                                base::Duration limit, std::function<void(base::Error)> done) {
          client->postLogAsync(limit, id, chunk, replace, seq, std::move(done));
        }),
        job.JobID, Timings().pusherTick);
    auto log = runlog::New(ops.append);
    log.OnRemask(ops.rewrite);
    stopLogs = std::make_shared<onceStop>(ops.stop);
    // The external-run-handle reporter.
    base::Context ctx = WithExternalRefReporter(
        st->jobCtx, [client, jobCtx = st->jobCtx, id = job.JobID](const std::string& handle) {
          std::string body = "{\"externalRef\":";
          base::json::AppendString(body, handle);
          body += "}";
          if (auto err = client->postJSON(base::WithoutCancel(jobCtx), serverClient::jobPath(id) + "/log", body))
            logging::Warn("runner: failed to report external run handle", {{"jobID", id}, {"error", err}});
        });
    // From here on a panic is runOne's to report and answer.
    handedToRunOne = true;
    ctx = runlog::With(ctx, log);
    runOne(ctx, client, st->jr.exec, st->jr.testExec, job, st->jr.pub, st->jr.priv, [stopLogs] { (*stopLogs)(); });
  };
  try {
    work();
  } catch (...) {
    panic = std::current_exception();
  }

  // Clean-up, in the reverse order of registration. A failure inside one
  // step is kept for the safety net and the next steps still run.
  std::exception_ptr cleanupPanic;
  auto guarded = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      if (!cleanupPanic) cleanupPanic = std::current_exception();
    }
  };
  // Stop the log pusher (the final post, unless runOne stopped it).
  if (stopLogs) {
    try {
      (*stopLogs)();
    } catch (...) {
      logging::Warn("runner: flush panic repeated at task exit (already reported)",
                    {{"job_id", job.JobID}, {"panic", logging::panicText(std::current_exception())}, logging::SentrySkip()});
    }
  }
  // Stop the watcher.
  if (stopWatcher) guarded(stopWatcher);
  // The job task's panic handler: a failed result only for a job that was
  // accepted and not yet handed to runOne.
  if (panic) {
    guarded([&] {
      std::string id = logging::ReportPanic(st->jobCtx, "runner: job task panicked", panic, {{"job_id", job.JobID}});
      if (confirmed && !handedToRunOne)
        postResult(base::WithoutCancel(st->jobCtx), *st->jr.client, job, runnerjob::Failed(internalErrorText(id)));
    });
  }
  // Leave the in-flight map, the job count and the slot; cancel the context.
  guarded([&] { st->jr.inFlight->remove(job.JobID, st->inFlightTag); });
  guarded([&] { st->jr.jobs->Done(); });
  guarded([&] { st->g->release(); });
  if (st->done) guarded(st->done);
  st->cancelJob();
  // The safety net: a panic in the clean-up itself.
  if (cleanupPanic) {
    try {
      logging::ReportPanic(st->jobCtx, "runner: job task panicked", cleanupPanic, {{"job_id", job.JobID}});
    } catch (...) {
    }
  }
}

}  // namespace

base::Context WithExternalRefReporter(const base::Context& ctx, ExternalRefReporter reporter) {
  return base::WithValue(ctx, externalRefKey, std::move(reporter));
}

const ExternalRefReporter* ExternalRefReporterFrom(const base::Context& ctx) { return ctx.Value(externalRefKey); }

uint64_t inFlightMap::store(const ClaimedJob& job) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t tag = ++next_;
  m_[job.JobID] = {tag, job};
  return tag;
}

void inFlightMap::remove(const std::string& id, uint64_t tag) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(id);
  if (it != m_.end() && it->second.first == tag) m_.erase(it);
}

std::vector<ClaimedJob> inFlightMap::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ClaimedJob> out;
  for (auto& [id, e] : m_) out.push_back(e.second);
  return out;
}

size_t inFlightMap::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return m_.size();
}

void jobRunner::startJob(const std::shared_ptr<gate>& g, const ClaimedJob& job, const std::string& stagedBodyPath,
                         std::function<void()> done) const {
  auto st = std::make_shared<jobTaskState>();
  st->jr = *this;
  st->g = g;
  st->job = job;
  st->stagedBodyPath = stagedBodyPath;
  st->done = std::move(done);
  // The job context: the runner's values, not its cancellation, and the
  // job's own deadline.
  auto [jobCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), jobTimeout);
  st->jobCtx = jobCtx;
  // A webhook job's staged body.
  if (!stagedBodyPath.empty()) st->jobCtx = fetch::WithInboundBodyPath(st->jobCtx, stagedBodyPath);
  st->cancelJob = cancel;
  // Counted before the task starts, so a shutdown that waits cannot miss it.
  jobs->Add(1);
  // The in-flight record serves the shutdown drain, which needs no payload
  // (a large one is not held twice).
  std::string payload = std::move(st->job.Payload);
  st->inFlightTag = inFlight->store(st->job);
  st->job.Payload = std::move(payload);
  startPooledTask([st] { jobTask(st); });
}

base::Error jobRunner::confirmDelivery(const base::Context& jobCtx, const ClaimedJob& job) const {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    base::Error err = client->ackJob(jobCtx, job.JobID, job.ClaimToken);
    if (!err) return {};
    if (auto* s = base::As<httpStatusError>(err); s && s->Status == 409)
      return base::Errorf("claim is no longer ours: {}", err);
    if (attempt == kAttempts) return err;
    logging::Warn("runner: delivery confirmation failed, retrying",
                  {{"jobID", job.JobID}, {"attempt", attempt}, {"of", kAttempts}, {"error", err}});
    if (!base::SleepFor(jobCtx, Timings().ackRetryWait)) return jobCtx.Err();
  }
}

namespace {

// The cancellation watcher: a status poll every period, started by a timer
// of the shared HTTP loop and made there asynchronously. A poll still under
// way when the next falls due lets that one pass. Timers and requests co-own
// the state, so stopping need not wait for either: it ends the watch context
// (which ends a poll in flight) and drops the next timer.
struct cancelWatch : std::enable_shared_from_this<cancelWatch> {
  base::Context ctx = base::Context::Background();  // the watch context
  base::CancelFunc stopCtx;
  std::shared_ptr<const serverClient> client;
  std::string jobID;
  base::CancelFunc cancelJob;
  base::Duration period{};
  base::TimePoint next;

  std::mutex mu;
  bool ended = false;
  bool polling = false;
  httpclient::loop::TimerId timer = 0;

  // Sets the timer of the poll due at `next`; under `mu`.
  void arm() {
    timer = httpclient::loop::At(next, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    {
      std::lock_guard<std::mutex> l(mu);
      timer = 0;
      if (ended || ctx.IsDone()) return;
      // A fixed period: a slow status request does not push later polls
      // back; periods missed meanwhile are skipped.
      next = base::AddSaturating(next, period);
      if (auto now = base::Clock::now(); next <= now) next += ((now - next) / period + 1) * period;
      arm();
      if (polling) return;
      polling = true;
    }
    client->jobStatusAsync(ctx, jobID, [self = shared_from_this()](base::Result<std::string> status) {
      self->answered(status);
    });
  }

  // A poll's outcome, on the loop thread: only recorded; a cancellation is
  // carried out on a pooled thread.
  void answered(const base::Result<std::string>& status) {
    {
      std::lock_guard<std::mutex> l(mu);
      polling = false;
      if (!status.ok() || *status != "cancelled" || ended) return;
      ended = true;
    }
    logging::Info("job cancelled server-side; aborting execution", {{"jobID", jobID}});
    startPooledTask([cancel = cancelJob] { cancel(); });
  }

  void stop() {
    stopCtx();
    httpclient::loop::TimerId t;
    {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      t = timer;
      timer = 0;
    }
    // Outside the lock: cancelling drops the timer, which may hold the last
    // reference to this state.
    if (t) httpclient::loop::Cancel(t);
  }
};

}  // namespace

std::function<void()> watchJobCancellation(const base::Context& jobCtx, std::shared_ptr<const serverClient> client,
                                           const std::string& jobID, base::CancelFunc cancelJob) {
  auto w = std::make_shared<cancelWatch>();
  auto [watchCtx, stop] = base::WithCancel(jobCtx);
  w->ctx = watchCtx;
  w->stopCtx = stop;
  w->client = std::move(client);
  w->jobID = jobID;
  w->cancelJob = std::move(cancelJob);
  w->period = Timings().statusPoll;
  w->next = base::NowPlus(w->period);
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->arm();
  }
  return [w] { w->stop(); };
}

void runOne(const base::Context& jobCtx, const std::shared_ptr<const serverClient>& client,
            const std::shared_ptr<runnerjob::Executor>& exec, const std::shared_ptr<runnerjob::TestExecutor>& testExec,
            const ClaimedJob& job, const runnerjob::Key& pub, const runnerjob::Key& priv,
            const std::function<void()>& stopLogs) {
  // A large job's memory (its records, batches, bodies) is free when runOne
  // returns but kept by the allocator: give it back so the idle runner
  // shrinks again. Declared first, so it runs last.
  struct trimAtEnd {
    bool large;
    ~trimAtEnd() {
      if (large) malloc_trim(0);
    }
  } trim{job.Payload.size() >= kTrimAfterPayloadBytes};
  JobTransaction txn = startJobTransaction(jobCtx, job);
  const base::Context& ctx = txn.ctx;
  bool logsStopped = false;
  try {
    auto payload = base::Base64Decode(job.Payload);
    if (!payload.ok()) {
      postResult(ctx, *client, job, runnerjob::InternalFailure(ctx, "decode the job payload", payload.error()));
      txn.finish();
      return;
    }
    // Opened once, here: the executor gets the opened payload, and whether
    // it opens as a test payload is read from it.
    runnerjob::OpenedPayload opened = runnerjob::OpenPayload(std::move(*payload), pub, priv);
    bool isTest = job.Purpose == "test" || opened.IsTest();
    if (isTest) {
      runnerjob::Result r = testExec ? testExec->ExecuteTest(ctx, opened)
                                     : runnerjob::Failed("this runner cannot run test jobs");
      postResult(ctx, *client, job, r);
      txn.finish();
      return;
    }
    runnerjob::Result r = exec->Execute(ctx, opened);
    if (stopLogs) {
      logsStopped = true;
      stopLogs();
      if (r.ServiceLog.size() > kMaxInlineServiceLog) {
        logging::Info("runner: log too large to inline in the result; the server will read it from the pushed chunks",
                      {{"jobID", job.JobID}, {"bytes", static_cast<int64_t>(r.ServiceLog.size())}});
        r.ServiceLog.clear();
      }
    }
    if (!ctx.IsDone()) {
      postResult(ctx, *client, job, r);
    } else {
      logging::Info("job context ended; skipping result post", {{"jobID", job.JobID}, {"reason", ctx.Err()}});
      stampJobOutcome(ctx, r);
    }
  } catch (...) {
    std::exception_ptr panic = std::current_exception();
    if (stopLogs && !logsStopped) {
      logsStopped = true;
      try {
        stopLogs();
      } catch (...) {
        logging::Error("runner: log flush panicked while handling a job panic",
                       {{"job_id", job.JobID}, {"panic", logging::panicText(std::current_exception())}, logging::SentrySkip()});
      }
    }
    std::string id = logging::ReportPanic(ctx, "runner: job panicked", panic, {{"job_id", job.JobID}});
    postResult(base::WithoutCancel(ctx), *client, job, runnerjob::Failed(internalErrorText(id)));
  }
  txn.finish();
}

void joinJobTasksForTest() { joinPooledTasksForTest(); }

}  // namespace wendrel::runner
