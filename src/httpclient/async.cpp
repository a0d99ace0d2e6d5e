// The shared HTTP loop: one thread, one libcurl multi handle, every
// asynchronous request in flight and the loop's timers.
#include "httpclient/async.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/task.h"
#include "httpclient/curl_handles.h"
#include "httpclient/internal.h"
#include "httpclient/pool.h"
#include "httpclient/transfer.h"

namespace wendrel::httpclient {

struct AsyncClient::State {
  TransportOptions opts;
  base::Duration overall{};
  detail::SlistPtr connectTo;  // CURLOPT_CONNECT_TO of every request
};

namespace {

using loop::TimerId;

// One request in flight. Owned by the loop once started; the easy handle
// points into it (callbacks, body, header list).
struct Pending {
  std::shared_ptr<const AsyncClient::State> client;  // keeps the options alive
  Request req;
  detail::CheckedRequest c;
  detail::Transfer t;
  detail::SlistPtr headers;
  detail::Handle handle;  // the parsed URL in `c` points into it
  base::Context ctx = base::Context::Background();
  base::DoneRegistration reg;
  AsyncClient::Done done;
};

// Set on the loop thread: what it adds itself is seen before it next sleeps,
// so it never wakes itself.
thread_local bool onLoop = false;

// As in any task, an exception escaping a handler or timer ends the process.
void runHandler(AsyncClient::Done& done, base::Result<Response> r) noexcept { done(std::move(r)); }
void runTimer(std::function<void()>& fn) noexcept { fn(); }

class Loop {
 public:
  Loop() {
    detail::CurlGlobalInit();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("curl: out of memory");
  }

  static Loop& Shared() {
    static auto* l = new Loop();  // never destroyed: requests may be in flight at exit
    return *l;
  }

  TimerId At(base::TimePoint when, std::function<void()> fn) {
    TimerId id;
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = ++nextTimer_;
      // Only a timer due before the time the loop wakes by itself needs its
      // sleep cut short. A removed timer leaves that time as it was, so a
      // job that starts as another ended adds its timers without a wake-up.
      wake = when < wakeAt_;
      timers_.emplace(std::make_pair(when, id), std::move(fn));
      timerAt_.emplace(id, when);
      startLocked();
    }
    if (wake && !onLoop) curl_multi_wakeup(multi_.get());
    return id;
  }

  bool Cancel(TimerId id) {
    std::function<void()> fn;  // its captures end outside the lock
    std::lock_guard<std::mutex> l(mu_);
    auto it = timerAt_.find(id);
    if (it == timerAt_.end()) return false;
    auto t = timers_.find({it->second, id});
    fn = std::move(t->second);
    timers_.erase(t);
    timerAt_.erase(it);
    return true;
  }

  void Submit(std::unique_ptr<Pending> p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      incoming_.push_back(std::move(p));
      startLocked();
    }
    if (!onLoop) curl_multi_wakeup(multi_.get());
  }

  CURLM* multi() const { return multi_.get(); }
  int* sockets() { return &sockets_; }

 private:
  void startLocked() {
    if (!thread_.joinable()) thread_ = base::Task("http-loop", [this] { run(); });
  }

  void run() {
    onLoop = true;
    for (;;) {
      // Due timers first: the requests they start are added below, before
      // the loop next sleeps.
      std::vector<std::function<void()>> due;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto now = base::Clock::now();
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
          due.push_back(std::move(timers_.begin()->second));
          timerAt_.erase(timers_.begin()->first.second);
          timers_.erase(timers_.begin());
        }
      }
      for (auto& fn : due) {
        runTimer(fn);
        fn = nullptr;
      }
      std::vector<std::unique_ptr<Pending>> added;
      {
        std::lock_guard<std::mutex> l(mu_);
        added.swap(incoming_);
      }
      for (auto& p : added) {
        CURL* e = p->handle.easy.get();
        if (CURLMcode mc = curl_multi_add_handle(multi_.get(), e); mc != CURLM_OK) {
          auto err = detail::URLError(p->c.method, p->req.url, ErrorKind::Other, 0,
                                      std::string("curl: ") + curl_multi_strerror(mc));
          finish(std::move(p), err);
          continue;
        }
        active_.emplace(e, std::move(p));
      }
      // Requests whose Context ended (their OnDone only woke the loop).
      for (auto it = active_.begin(); it != active_.end();) {
        if (!it->second->ctx.IsDone()) {
          ++it;
          continue;
        }
        auto p = std::move(it->second);
        it = active_.erase(it);
        conclude(std::move(p), detail::Outcome{CURLE_OK, true});
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        CURLcode code = msg->data.result;
        auto p = std::move(it->second);
        active_.erase(it);
        conclude(std::move(p), detail::Outcome{code, false});
      }
      if (mc != CURLM_OK) {
        // The multi handle itself failed: every request in flight fails.
        while (!active_.empty()) {
          auto p = std::move(active_.begin()->second);
          active_.erase(active_.begin());
          conclude(std::move(p), detail::Outcome{CURLE_RECV_ERROR, false});
        }
      }
      // Sleep until a socket is ready, libcurl's own next timeout, the next
      // timer or a wake-up, whichever comes first. Work that handlers added
      // meanwhile (a new request, a timer due now) keeps the loop awake.
      long waitMs = 60000;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!incoming_.empty()) waitMs = 0;
        auto now = base::Clock::now();
        if (!timers_.empty()) {
          auto d = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - now);
          waitMs = std::clamp<long>(static_cast<long>(d.count()), 0, waitMs);
        }
        // libcurl may wake it sooner for its own timeouts; later is never.
        wakeAt_ = now + std::chrono::milliseconds(waitMs);
      }
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
      {
        std::lock_guard<std::mutex> l(mu_);
        wakeAt_ = base::TimePoint::min();
      }
    }
  }

  void conclude(std::unique_ptr<Pending> p, const detail::Outcome& out) {
    CURL* e = p->handle.easy.get();
    auto r = detail::Conclude(p->ctx, out, e, p->t, p->c, p->req.url);
    if (r.ok() && bodiless(*r, p->c.method)) dropConnection(e);
    curl_multi_remove_handle(multi_.get(), e);
    finish(std::move(p), std::move(r));
  }

  // An HTTP/1 answer that has no body by its status or method (1xx, 204,
  // 304, an answer to HEAD): libcurl reads nothing after its headers, so
  // bytes a peer still sends would be read as the next answer on the
  // connection. Such a connection is never reused.
  static bool bodiless(const Response& resp, const std::string& method) {
    return resp.http_version < 20 &&
           (resp.status == 204 || resp.status == 304 || resp.status < 200 || method == "HEAD");
  }

  // Shuts the connection `e` kept for reuse: libcurl then finds it closed
  // and opens a new one for the next request to that origin.
  static void dropConnection(CURL* e) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
      ::shutdown(sock, SHUT_RDWR);
  }

  void finish(std::unique_ptr<Pending> p, base::Result<Response> r) {
    p->reg = base::DoneRegistration();  // no wake-ups for a finished request
    AsyncClient::Done done = std::move(p->done);
    p.reset();  // the easy handle goes before the handler runs
    runHandler(done, std::move(r));
  }

  detail::MultiPtr multi_;
  // Counts the sockets of the loop's connections (the close-socket data of
  // every connection it opens; lives as long as they do).
  int sockets_ = 0;

  std::mutex mu_;
  std::vector<std::unique_ptr<Pending>> incoming_;
  std::map<std::pair<base::TimePoint, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, base::TimePoint> timerAt_;
  TimerId nextTimer_ = 0;
  // When the loop wakes by itself: min while it is awake (it looks at the
  // timers before it sleeps again).
  base::TimePoint wakeAt_ = base::TimePoint::min();
  base::Task thread_;

  // The loop thread's own.
  std::map<CURL*, std::unique_ptr<Pending>> active_;
};

}  // namespace

namespace loop {

TimerId At(base::TimePoint when, std::function<void()> fn) { return Loop::Shared().At(when, std::move(fn)); }
bool Cancel(TimerId id) { return Loop::Shared().Cancel(id); }

}  // namespace loop

AsyncClient::AsyncClient(TransportOptions opts, base::Duration overall) : st_(std::make_shared<State>()) {
  detail::CurlGlobalInit();
  st_->opts = std::move(opts);
  st_->overall = overall;
  for (const std::string& target : st_->opts.connect_to) {
    curl_slist* n = curl_slist_append(st_->connectTo.get(), target.c_str());
    if (!n) throw std::runtime_error("curl: out of memory");
    if (!st_->connectTo) st_->connectTo.reset(n);
  }
}

AsyncClient::~AsyncClient() = default;

void AsyncClient::Start(const base::Context& ctx, Request req, Done done) const {
  Loop& lp = Loop::Shared();
  // A failure before the request is under way still reaches `done` on the
  // loop thread, as every other outcome does.
  auto failLater = [&lp](Done d, base::Error err) {
    lp.At(base::Clock::now(), [d = std::move(d), err = std::move(err)]() mutable { runHandler(d, err); });
  };
  auto p = std::make_unique<Pending>();
  p->handle = detail::NewHandle();
  auto checked = detail::CheckRequest(req, p->handle.url);
  if (!checked.ok()) return failLater(std::move(done), checked.error());
  if (ctx.IsDone()) return failLater(std::move(done), detail::ContextError(ctx, checked->method, req.url, true));

  p->client = st_;
  p->req = std::move(req);
  p->c = std::move(*checked);
  p->ctx = ctx;
  p->done = std::move(done);
  if (st_->overall > base::Duration::zero() &&
      (p->req.timeout <= base::Duration::zero() || p->req.timeout > st_->overall))
    p->req.timeout = st_->overall;
  std::string proxy = st_->opts.proxy ? st_->opts.proxy(p->req.url) : std::string();
  p->headers = detail::HeaderList(p->req, p->c.sendsBody);
  detail::SetUpHandle(p->handle.easy.get(), st_->opts, nullptr, st_->connectTo.get(), lp.sockets());
  detail::SetUpRequest(p->handle, st_->opts, p->req, p->c, proxy, p->headers.get(), lp.sockets(), p->t);
  // The end of the Context wakes the loop, which then ends the request.
  p->reg = ctx.OnDone([multi = lp.multi()] { curl_multi_wakeup(multi); });
  lp.Submit(std::move(p));
}

}  // namespace wendrel::httpclient
