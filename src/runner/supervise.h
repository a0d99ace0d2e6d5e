// Job supervision: carries one claimed job from its acknowledgement to its
// posted result.
//
// startJob gives the job a context of its own (the runner's values, not its
// cancellation, and the job's own deadline), acknowledges the claim, watches
// the service for a cancellation, wires the job's run log to a log pusher,
// hands the payload to the Executor (regular jobs) or TestExecutor (test
// jobs) and posts the Result. A panic (an exception) anywhere in a job is
// reported and, where the job had been accepted, turned into the failed
// result "runner internal error".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "runner/gate.h"
#include "runner/listener.h"
#include "runner/serverclient.h"
#include "runnerjob/contract.h"

namespace wendrel::runner {

// The external-run-handle reporter a job's code may find in its context.
using ExternalRefReporter = std::function<void(const std::string& handle)>;
base::Context WithExternalRefReporter(const base::Context& ctx, ExternalRefReporter reporter);
// The reporter `ctx` carries, or nullptr.
const ExternalRefReporter* ExternalRefReporterFrom(const base::Context& ctx);

// The jobs whose tasks are running, by job id. Each entry is tagged with the
// job task that stored it, so a task removes its own entry and never a newer
// job's with the same id.
class inFlightMap {
 public:
  // Stores `job` under its id (replacing an entry with that id); returns the
  // tag of the new entry.
  uint64_t store(const ClaimedJob& job);
  // Removes the entry of `id` only when it still carries `tag`.
  void remove(const std::string& id, uint64_t tag);
  std::vector<ClaimedJob> snapshot() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::pair<uint64_t, ClaimedJob>> m_;
};

// The shared state of job execution; made once by Run, never changed after.
struct jobRunner {
  base::Context ctx = base::Context::Background();  // the runner's context
  std::shared_ptr<const serverClient> client;
  std::shared_ptr<runnerjob::Executor> exec;
  std::shared_ptr<runnerjob::TestExecutor> testExec;  // may be null: test jobs then fail
  runnerjob::Key pub{};
  runnerjob::Key priv{};
  base::Duration jobTimeout{};
  base::Duration poll{};
  std::shared_ptr<inFlightMap> inFlight = std::make_shared<inFlightMap>();
  std::shared_ptr<base::WaitGroup> jobs = std::make_shared<base::WaitGroup>();

  // Starts the job task and returns at once; from this call on the slot of
  // `g` belongs to the job task, which releases it when it ends. A non-empty
  // `stagedBodyPath` marks a webhook job (confirmed without acknowledgement);
  // `done`, when given, runs when the job task ends.
  void startJob(const std::shared_ptr<gate>& g, const ClaimedJob& job, const std::string& stagedBodyPath = "",
                std::function<void()> done = nullptr) const;

  // The webhook relay's handler (see hooks.h), on `runGate`, accepting
  // bodies of at most `maxBody` bytes.
  HookHandler hookHandler(std::shared_ptr<gate> runGate, int64_t maxBody) const;
  // Starts the jobs of one delivery one after another as slots of `g` free
  // up; the staged body at `path` is removed when the last has ended.
  void dispatchHookJobs(const std::shared_ptr<gate>& g, const std::vector<ClaimedJob>& jobs,
                        const std::string& path) const;
  // Takes a slot of `g`, waiting one poll interval between tries; false
  // when the runner's context ends first. A free slot is taken even after
  // the runner's context has ended.
  bool waitForSlot(const std::shared_ptr<gate>& g) const;
  // Posts the failed result `text` for each job, under a context free of
  // the runner's cancellation with 30 s of its own.
  void failHookJobs(const std::vector<ClaimedJob>& jobs, const std::string& text) const;

  // Acknowledges the claim: up to three attempts, one retry wait apart; a
  // 409 ends them at once ("claim is no longer ours: %w").
  base::Error confirmDelivery(const base::Context& jobCtx, const ClaimedJob& job) const;
};

// Starts the cancellation watcher: polls the job's status and cancels the
// job when the service answers "cancelled". Its polls are asynchronous
// requests on the shared HTTP loop; no thread waits for them. Returns its
// stop operation (ends the watch context, and with it a poll in flight, and
// drops the next poll).
std::function<void()> watchJobCancellation(const base::Context& jobCtx, std::shared_ptr<const serverClient> client,
                                           const std::string& jobID, base::CancelFunc cancelJob);

// Runs the job through the executor and posts its result. `stopLogs` (may be
// empty) stops the job's log pusher with a final post.
void runOne(const base::Context& jobCtx, const std::shared_ptr<const serverClient>& client,
            const std::shared_ptr<runnerjob::Executor>& exec, const std::shared_ptr<runnerjob::TestExecutor>& testExec,
            const ClaimedJob& job, const runnerjob::Key& pub, const runnerjob::Key& priv,
            const std::function<void()>& stopLogs);

// Tests: waits for every job task and joins every job thread.
void joinJobTasksForTest();

}  // namespace wendrel::runner
