/*
 * Receives webhook deliveries and turns them into running jobs. A delivery passes through
 * Relay::serve in a fixed order: cheap refusals, a staging slot, the body written to a temporary
 * file, the service's authorisation, the signature check over that file, the 202 answer, and last
 * a pooled task that starts the jobs. The staged file travels by path, and whoever ends the
 * delivery removes it: the failing step, or the last job through a shared countdown. Concurrent
 * deliveries share the relay's slot counter, while the run gate limits the jobs.
 */
#include "runner/hooks.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <memory>
#include <set>
#include <streambuf>
#include <vector>

#include <re2/re2.h>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/hostport.h"
#include "base/json.h"
#include "base/strings.h"
#include "fetch/tables.h"
#include "httpx/errors.h"
#include "httpx/jsonanswer.h"
#include "httpx/signature.h"
#include "logging/log.h"
#include "netguard/netguard.h"
#include "runner/postresult.h"
#include "runner/supervise.h"
#include "runner/timings.h"
#include "runner/workers.h"

namespace wendrel::runner {

namespace {

// The service's answers that are handed on to the caller with their status.
const std::set<int>* const passThroughStatuses = new std::set<int>{401, 402, 403, 404, 409, 413, 429};

// Reads a file descriptor; a read failure sets the stream's badbit.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int fd) : fd_(fd) {}

 protected:
  // Refills the buffer when the stream has used it up. The exception does not reach the reader of
  // the stream: std::istream catches it and sets badbit, which keeps a read error apart from a
  // normal end of file.
  int_type underflow() override {
    ssize_t n;
    do n = ::read(fd_, buf_, sizeof buf_);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(base::ErrnoText(errno));
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    // to_int_type keeps a 0xFF byte from being taken for eof.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int fd_;
  char buf_[64 * 1024];
};

// One relay: the job runner, the run gate, the largest body and the
// staging slots in use.
struct Relay {
  // A copy of the runner made when the handler was created; later changes to the original's own
  // fields do not show here.
  jobRunner jr;
  std::shared_ptr<gate> runGate;
  int64_t maxBody = 0;
  std::atomic<int> staging{0};

  void serve(httpx::AnswerWriter& w, HookRequest& req);
  // Stages the body; false after answering the caller.
  bool stage(httpx::AnswerWriter& w, HookRequest& req, const std::string& slug, std::string* path, int64_t* n);
  // Checks the signature over the staged file; false after answering.
  bool verify(httpx::AnswerWriter& w, HookRequest& req, const std::string& slug, const std::string& path,
              std::string& secret, const std::vector<ClaimedJob>& jobs);
};

void Relay::serve(httpx::AnswerWriter& w, HookRequest& req) {
  if (req.method != "POST") {
    httpclient::SetHeader(w.Header(), "Allow", "POST");
    return httpx::WriteError(w, 405, "this endpoint accepts POST only");
  }
  // Checked before a slot is taken or a file created, so that a stopping runner takes on no new
  // work.
  if (jr.ctx.IsDone()) {
    httpclient::SetHeader(w.Header(), "Retry-After", "5");
    return httpx::WriteError(w, 503, "this runner is shutting down; retry shortly");
  }
  std::string_view rest = req.path;
  if (rest.substr(0, 7) == "/hooks/") rest.remove_prefix(7);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string slug(rest);
  if (!validHookSlug(slug)) return httpx::WriteError(w, 404, "no such webhook");

  // fetch_add returns the count before this delivery: the fourth sees 3 and goes on, the fifth
  // sees 4, gives its slot back and is refused.
  if (staging.fetch_add(1) >= kHookStagingSlots) {
    staging.fetch_sub(1);
    logging::Warn("hook: refusing a delivery; all staging slots are in use",
                  {{"slug", slug}, {"slots", kHookStagingSlots}});
    httpclient::SetHeader(w.Header(), "Retry-After", "5");
    return httpx::WriteError(
        w, 503, "this runner is already receiving as many webhook deliveries as it accepts at once; retry shortly");
  }
  // Frees the slot on every return below. It stays taken through authorisation and signature
  // check, not just while the body is read.
  struct SlotRelease {
    std::atomic<int>& n;
    ~SlotRelease() { n.fetch_sub(1); }
  } slotRelease{staging};

  std::string path;
  int64_t n = 0;
  if (!stage(w, req, slug, &path, &n)) return;

  hookAuthorizeRequest ar{httpclient::GetHeader(req.headers, "Content-Type"),
                          n,
                          hookSourceIP(req),
                          httpclient::GetHeader(req.headers, "Authorization"),
                          httpclient::GetHeader(req.headers, "X-PLV-Timestamp"),
                          httpclient::GetHeader(req.headers, "X-PLV-Signature")};
  auto answer = jr.client->authorizeHook(req.ctx, slug, ar);
  // Wipes this copy of the caller's credential before the answer is looked at, so it happens on
  // success and failure alike.
  OPENSSL_cleanse(ar.Authorization.data(), ar.Authorization.size());
  if (!answer.ok()) {
    removeStagedBody(path);
    return writeHookAuthorizeError(w, slug, answer.error());
  }
  // When verify returns false it has already failed the jobs, removed the file and answered the
  // caller, so nothing is left to do here.
  if (!answer->HMACSecret.empty() && !verify(w, req, slug, path, answer->HMACSecret, answer->Jobs)) return;

  httpx::WriteJSON(w, 202, [&runs = answer->Runs](base::json::Writer& jw) -> base::Error {
    jw.BeginObject().Key("runs");
    if (!runs) {
      jw.Null();
    } else {
      jw.BeginArray();
      for (const auto& r : *runs) jw.String(r);
      jw.EndArray();
    }
    jw.EndObject();
    return {};
  });
  w.Flush();

  // Without jobs the countdown in dispatchHookJobs would never reach zero, so the body has to be
  // removed here.
  if (answer->Jobs.empty()) {
    logging::Warn("hook: authorized but no job was pre-claimed for this runner",
                  {{"slug", slug}, {"runs", static_cast<int64_t>(answer->Runs ? answer->Runs->size() : 0)}});
    removeStagedBody(path);
    return;
  }
  // The staged body now belongs to the dispatch, which the shutdown waits for.
  jr.jobs->Add(1);
  // Runs apart from the request because a job may wait long for a run slot. The task holds its own
  // copies of the runner, gate, jobs and path, and its Done matches the Add above.
  startPooledTask([jr = jr, g = runGate, jobs = std::move(answer->Jobs), path] {
    jr.dispatchHookJobs(g, jobs, path);
    jr.jobs->Done();
  });
}

bool Relay::stage(httpx::AnswerWriter& w, HookRequest& req, const std::string& slug, std::string* path,
                  int64_t* staged) {
  // The deadline is one point in time for the whole body, so a caller that sends a byte now and
  // then cannot extend it. Failing to set it is logged and the delivery goes on.
  base::Error deadlineErr = req.setReadDeadline
                                ? req.setReadDeadline(base::Clock::now() + Timings().hookBodyDeadlineOverride.value_or(
                                                                               hookBodyReadDeadline(maxBody)))
                                : base::New("the listener has no read deadline");
  if (deadlineErr)
    logging::Debug("hook: this listener cannot set a body read deadline", {{"error", deadlineErr}});

  std::string tmpl = base::SystemTempDir() + "/plv-hook-XXXXXX";
  // mkostemp replaces the XXXXXX inside tmpl, which from here on holds the real file name.
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created 0600
  if (!fd) {
    base::Error err = base::Errorf("open {}: {}", tmpl, base::ErrnoText(errno));
    logging::Error("hook: could not stage the request body", {{"slug", slug}, {"error", err}});
    httpx::WriteError(w, 500, "could not stage the request body");
    return false;
  }
  *path = tmpl;

  // At most one byte more than accepted, to tell an oversized body.
  const int64_t limit = maxBody + 1;
  int64_t n = 0;
  base::Error copyErr;
  std::vector<char> buf(64 * 1024);
  while (n < limit) {
    // Never asks for more than is left up to the limit. With maxBody 10 the limit is 11, so an
    // 11-byte body is read whole and a longer one stops at 11; both then fail the size check.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - n));
    auto got = req.readBody(buf.data(), want);
    if (!got.ok()) {
      copyErr = got.error();
      break;
    }
    if (*got == 0) break;
    if (auto err = base::WriteAll(fd.get(), std::string_view(buf.data(), *got))) {
      copyErr = err;
      break;
    }
    n += static_cast<int64_t>(*got);
  }
  base::Error closeErr;
  // Closed by hand because a write error may show up only at close; release() keeps the UniqueFd
  // from closing the descriptor a second time.
  if (::close(fd.release()) != 0) closeErr = base::Errorf("close {}: {}", tmpl, base::ErrnoText(errno));
  if (copyErr || closeErr) {
    removeStagedBody(tmpl);
    std::string joined = copyErr && closeErr ? copyErr.message() + "\n" + closeErr.message()
                                             : (copyErr ? copyErr : closeErr).message();
    logging::Warn("hook: failed to stage the request body",
                  {{"slug", slug}, {"error", base::Wrap(copyErr ? copyErr : closeErr, joined)}});
    // Only a passed deadline gives 408; other read errors, and local write or close errors, give
    // 400.
    if (copyErr && base::Is(copyErr, base::DeadlineExceeded))
      httpx::WriteError(w, 408, "the request body did not arrive within the time this runner allows");
    else
      httpx::WriteError(w, 400, "failed to read the request body");
    return false;
  }
  if (n > maxBody) {
    removeStagedBody(tmpl);
    httpx::WriteError(w, 413, fmt::format("the request body is larger than this runner accepts ({} bytes)", maxBody));
    return false;
  }
  *staged = n;
  return true;
}

// On both failures the order is the same: report the pre-claimed jobs failed, remove the file,
// then answer. The service has already assigned these jobs to this runner, so they need a result
// even though they never start.
bool Relay::verify(httpx::AnswerWriter& w, HookRequest& req, const std::string& slug, const std::string& path,
                   std::string& secret, const std::vector<ClaimedJob>& jobs) {
  // The secret is used for this check only and wiped right after it.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); s.clear(); }
  } wipe{secret};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    base::Error err = base::Errorf("open {}: {}", path, base::ErrnoText(errno));
    logging::Error("hook: could not re-open the staged body to verify its signature",
                   {{"slug", slug}, {"error", err}});
    jr.failHookJobs(jobs, "the runner could not read the received body");
    removeStagedBody(path);
    httpx::WriteError(w, 500, "could not verify the request");
    return false;
  }
  base::Error bad;
  {
    // The signature is computed from the file through a stream, so a large body is not held in
    // memory whole.
    FdReadBuf fb(fd.get());
    std::istream in(&fb);
    bad = httpx::CheckSignatureReader(secret, httpclient::GetHeader(req.headers, "X-PLV-Timestamp"),
                                      httpclient::GetHeader(req.headers, "X-PLV-Signature"), in, base::Time::Now());
  }
  fd.reset();
  if (!bad) return true;
  logging::Warn("hook: signature rejected", {{"slug", slug}, {"reason", bad.message()}, {"ip", hookSourceIP(req)}});
  jr.failHookJobs(jobs, "inbound signature mismatch");
  removeStagedBody(path);
  httpx::WriteError(w, 401, "unauthorized");
  return false;
}

}  // namespace

bool validHookSlug(std::string_view slug) { return RE2::FullMatch(slug, fetch::Tables().hookSlugPattern); }

// Whole seconds, rounded down: 7929855 bytes give 120, 7929856 give 121. The floor of 120 covers
// small limits.
base::Duration hookBodyReadDeadline(int64_t maxBody) {
  int64_t secs = maxBody / 65536;
  return std::chrono::seconds(std::max<int64_t>(secs, 120));
}

std::string hookSourceIP(const HookRequest& req) {
  std::string host, port;
  if (!base::SplitHostPort(req.remoteAddr, &host, &port)) return host;
  return std::string(base::TrimSpace(req.remoteAddr));
}

// Falls back when the error carries no HTTP status, when its body is not a JSON object, or when
// `error` is missing, empty or not a string.
std::string hookServerMessage(const base::Error& err) {
  const std::string fallback = "this webhook request was refused";
  const auto* s = base::As<httpStatusError>(err);
  if (s == nullptr) return fallback;
  auto doc = base::json::Parse(s->Body);
  if (!doc.ok() || doc->root().kind() != base::json::Kind::Object) return fallback;
  std::string msg;
  if (base::json::DecodeObject(doc->root(), "hookError", {{"error", msg}})) return fallback;
  return msg.empty() ? fallback : msg;
}

void writeHookAuthorizeError(httpx::AnswerWriter& w, const std::string& slug, const base::Error& err) {
  const auto* s = base::As<httpStatusError>(err);
  int status = s != nullptr ? s->Status : 0;
  // An error without an HTTP status counts as 0, which is not in the set, so s is not null inside
  // this branch.
  if (passThroughStatuses->count(status)) {
    logging::Warn("hook: authorize refused", {{"slug", slug}, {"status", status}});
    if (!s->RetryAfter.empty()) httpclient::SetHeader(w.Header(), "Retry-After", s->RetryAfter);
    return httpx::WriteError(w, status, hookServerMessage(err));
  }
  logging::Error("hook: authorize failed", {{"slug", slug}, {"status", status}, {"error", err}});
  httpx::WriteError(w, 502, "could not reach the Plovara service to authorize this request");
}

void removeStagedBody(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  base::Error err = base::Errorf("remove {}: {}", path, base::ErrnoText(errno));
  logging::Level level = netguard::PrivateNetworksAllowed() ? logging::kWarn : logging::kError;
  logging::Default().Log(base::Context::Background(), level, "hook: could not remove the staged request body",
                         {{"path", path}, {"error", err}});
}

HookHandler jobRunner::hookHandler(std::shared_ptr<gate> runGate, int64_t maxBody) const {
  // The returned handler shares ownership of the relay, so copies of it use the same staging
  // counter and keep the relay alive.
  auto relay = std::make_shared<Relay>();
  relay->jr = *this;
  relay->runGate = std::move(runGate);
  relay->maxBody = maxBody;
  return [relay](httpx::AnswerWriter& w, HookRequest& req) { relay->serve(w, req); };
}

void jobRunner::dispatchHookJobs(const std::shared_ptr<gate>& g, const std::vector<ClaimedJob>& jobs,
                                 const std::string& path) const {
  // Whichever brings the count to zero removes the body, exactly once.
  auto outstanding = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(jobs.size()));
  // fetch_sub returns the count before the decrement. With two jobs the first call sees 2 and
  // leaves the file, the second sees 1 and removes it, whichever job that is.
  auto done = [outstanding, path] {
    if (outstanding->fetch_sub(1) == 1) removeStagedBody(path);
  };
  // Jobs are started in order, and one waiting for a slot holds back those behind it. A started
  // job calls done through startJob; one that cannot start is reported and counted down here.
  for (const auto& job : jobs) {
    if (waitForSlot(g)) {
      startJob(g, job, path, done);
      continue;
    }
    logging::Warn("hook: shutting down before a webhook job could start; reporting it failed", {{"jobID", job.JobID}});
    failHookJobs({job}, "the runner shut down before this job could start");
    done();
  }
}

// True means the caller now holds a slot and has to pass it on; false means the runner is shutting
// down. The gate has no wake-up, so it is asked again every poll interval.
bool jobRunner::waitForSlot(const std::shared_ptr<gate>& g) const {
  for (;;) {
    if (g->tryAcquire()) return true;
    if (ctx.WaitFor(poll)) return false;
  }
}

void jobRunner::failHookJobs(const std::vector<ClaimedJob>& jobs, const std::string& text) const {
  if (jobs.empty()) return;
  // Detached from the runner's cancellation because this also runs during shutdown, when posting
  // on ctx itself would fail at once. The 30 seconds are shared by all jobs in the list.
  auto [fctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kFailHookJobsTimeout);
  for (const auto& job : jobs) {
    runnerjob::Result r;
    r.Status = "failed";
    r.Error = text;
    postResult(fctx, *client, job, r);
  }
  cancel();
}

}  // namespace wendrel::runner
