/*
 * Queues envelopes and posts them one at a time from a worker thread. SendEnvelope appends under
 * the lock, run takes the front, and send makes the round trip with the lock released, so callers
 * are not held up by the network. Rate limits in an answer go into a table that send consults
 * before the next envelope. The queued and done counters tell Flush when earlier work is handled,
 * and Close stops and joins the worker.
 */
#include "logging/sentry_transport.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/task.h"

namespace wendrel::logging::sentry {

// mu guards the queue, the counters, closed, limits and stats.
struct HTTPTransport::State {
  HTTPTransportOptions opts;
  std::string url;
  std::string auth;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> queue;
  uint64_t queued = 0;  // envelopes accepted into the queue, ever
  uint64_t done = 0;    // envelopes taken out and handled (or dropped at close)
  bool closed = false;
  std::map<std::string, base::TimePoint> limits;  // category ("" = all) -> until
  Stats stats;

  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Task worker;

  // The caller must hold mu. Expired entries stay in the map without effect.
  bool limited(const std::string& category, base::TimePoint now) const {
    for (const auto& key : {std::string(), category}) {
      auto it = limits.find(key);
      if (it != limits.end() && it->second > now) return true;
    }
    return false;
  }

  // The caller must hold mu. A non-empty X-Sentry-Rate-Limits header is applied whatever the
  // status, and Retry-After is then not consulted.
  void applyLimits(const HTTPResponse& resp, base::TimePoint now) {
    std::string rl, ra;
    for (const auto& [k, v] : resp.headers) {
      if (base::EqualFoldAscii(k, "X-Sentry-Rate-Limits")) rl = v;
      if (base::EqualFoldAscii(k, "Retry-After")) ra = v;
    }
    if (!rl.empty()) {
      // "60:error;transaction:key, 2700::organization"
      size_t start = 0;
      // In the sample above, the first entry limits error and transaction for 60 seconds. The
      // second has an empty category field, so the "" key is set for 2700 seconds and holds back
      // everything.
      while (start <= rl.size()) {
        size_t comma = rl.find(',', start);
        std::string_view entry = std::string_view(rl).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        size_t c1 = entry.find(':');
        std::string_view secs = entry.substr(0, c1);
        int64_t s = 0;
        bool ok = !secs.empty();
        for (char ch : secs) {
          if (ch < '0' || ch > '9') { ok = false; break; }
          s = s * 10 + (ch - '0');
          // Capping at 7 days inside the loop keeps a long digit string from overflowing s.
          if (s > 86400 * 7) s = 86400 * 7;
        }
        if (ok) {
          std::string_view cats = c1 == std::string_view::npos ? std::string_view() : entry.substr(c1 + 1);
          cats = cats.substr(0, cats.find(':'));
          auto until = now + std::chrono::seconds(s);
          if (cats.empty()) {
            // max keeps a later limit that is already in force; a missing entry starts as a
            // default time point.
            limits[""] = std::max(limits[""], until);
          } else {
            size_t p = 0;
            while (p <= cats.size()) {
              size_t semi = cats.find(';', p);
              std::string cat(cats.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p));
              if (!cat.empty()) limits[cat] = std::max(limits[cat], until);
              if (semi == std::string_view::npos) break;
              p = semi + 1;
            }
          }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return;
    }
    if (resp.status == 429) {
      // The 60 seconds stand unless Retry-After consists of digits alone; its date form fails that
      // check.
      int64_t s = 60;
      if (!ra.empty()) {
        int64_t v = 0;
        bool ok = true;
        for (char ch : ra) {
          if (ch < '0' || ch > '9') { ok = false; break; }
          v = v * 10 + (ch - '0');
          if (v > 86400) v = 86400;
        }
        if (ok) s = v;
      }
      limits[""] = std::max(limits[""], now + std::chrono::seconds(s));
    }
  }

  void send(const Envelope& env) {
    // The first item alone decides the category of the whole envelope.
    std::string category = env.items.empty() ? std::string("default") : rateLimitCategory(env.items.front().type);
    {
      std::lock_guard<std::mutex> l(mu);
      if (limited(category, base::Clock::now())) {
        stats.dropped++;
        return;
      }
    }
    HTTPRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}};
    req.body = Serialize(env);
    auto [rctx, rcancel] = base::WithTimeout(ctx, opts.request_timeout);
    // Stays an error when no round-tripper is set, so the envelope counts as failed.
    base::Result<HTTPResponse> resp = base::New("sentry: no transport");
    if (opts.round_tripper) {
      try {
        resp = opts.round_tripper(rctx, req);
      } catch (...) {
        // A failing round-tripper loses this envelope, never the sender.
        resp = base::New("sentry: round-tripper failed");
      }
    }
    rcancel();
    std::lock_guard<std::mutex> l(mu);
    if (!resp.ok()) {
      stats.failed++;
      return;
    }
    stats.sent++;
    applyLimits(*resp, base::Clock::now());
  }

  void run() {
    for (;;) {
      Envelope env;
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return closed || !queue.empty(); });
        // Close has emptied the queue and counted its envelopes under the same lock, so nothing is
        // left to take.
        if (closed) return;
        env = std::move(queue.front());
        queue.pop_front();
      }
      send(env);
      {
        std::lock_guard<std::mutex> l(mu);
        // Counted whatever the outcome of send, so failures and rate-limited drops also let Flush
        // finish.
        done++;
      }
      cv.notify_all();
    }
  }
};

std::string rateLimitCategory(std::string_view item_type) {
  if (item_type == "event") return "error";
  if (item_type == "transaction") return "transaction";
  if (item_type == "log") return "log_item";
  return "default";
}

HTTPTransport::HTTPTransport(HTTPTransportOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  st_->url = st_->opts.dsn.EnvelopeURL();
  st_->auth = st_->opts.dsn.AuthHeader() + ", sentry_client=" + st_->opts.sdk.name + "/" + st_->opts.sdk.version;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  st_->ctx = ctx;
  st_->cancel = cancel;
  State* s = st_.get();  // the worker is joined before the state goes (Close)
  // Started last because the worker reads opts, url, auth and ctx without the lock.
  st_->worker = base::Task("sentry-send", [s] { s->run(); });
}

HTTPTransport::~HTTPTransport() { Close(); }

void HTTPTransport::SendEnvelope(Envelope env) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    // The envelope being sent has already left the queue, so a queue_size of 30 allows up to 31
    // pending.
    if (st_->closed || st_->queue.size() >= st_->opts.queue_size) {
      st_->stats.dropped++;
      return;
    }
    st_->queue.push_back(std::move(env));
    st_->queued++;
  }
  // The worker and Flush callers share one condition variable; notify_one could wake a Flush and
  // leave the worker asleep.
  st_->cv.notify_all();
}

bool HTTPTransport::Flush(base::Duration timeout) {
  std::unique_lock<std::mutex> l(st_->mu);
  // One worker goes through the queue in order, so done reaching this snapshot means the earlier
  // envelopes are handled. With queued at 5 and done at 3 it waits for two more; later arrivals do
  // not extend the wait.
  uint64_t target = st_->queued;
  return st_->cv.wait_for(l, timeout, [&] { return st_->closed || st_->done >= target; }) &&
         st_->done >= target;
}

void HTTPTransport::Close() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (!st_->closed) {
      st_->closed = true;
      st_->stats.dropped += st_->queue.size();
      // Counting discarded envelopes as done lets a waiting Flush reach its target.
      st_->done += st_->queue.size();
      st_->queue.clear();
    }
  }
  // Cancelling before the join tells a round trip in progress to give up; Join waits until it
  // returns.
  st_->cancel();
  st_->cv.notify_all();
  // A later Close, such as the destructor's after an explicit one, finds nothing to join.
  if (st_->worker.joinable()) st_->worker.Join();
}

HTTPTransport::Stats HTTPTransport::stats() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->stats;
}

}  // namespace wendrel::logging::sentry
