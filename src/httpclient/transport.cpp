// The Transport: connection settings, the shared caches, and one round trip
// run as its steps (see transfer.h).
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/strings.h"
#include "httpclient/curl_handles.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"
#include "httpclient/pool.h"
#include "httpclient/transfer.h"

namespace wendrel::httpclient {

namespace detail {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

}  // namespace detail

namespace {

// The libcurl share handle of a Transport: the DNS cache and the TLS session
// cache are common to all its pools (a new connection from any pool resumes
// a TLS session another pool negotiated). Connections themselves are not
// put in the share: this libcurl does not support using shared connections
// from concurrent threads, so they stay with their pool.
struct shareLocks {
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
  static_cast<shareLocks*>(ud)->mu[data].lock();
}

void shareUnlock(CURL*, curl_lock_data data, void* ud) { static_cast<shareLocks*>(ud)->mu[data].unlock(); }

}  // namespace

struct Transport::State {
  TransportOptions opts;
  shareLocks locks;
  detail::SharePtr share;      // outlives every pool's easy handle
  detail::SlistPtr connectTo;  // CURLOPT_CONNECT_TO of every handle, likewise
  std::unique_ptr<detail::PoolSet> pools;

  explicit State(TransportOptions o) : opts(std::move(o)) {
    share.reset(curl_share_init());
    if (!share) throw std::runtime_error("curl: out of memory");
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, &locks);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    for (const std::string& target : opts.connect_to) {
      curl_slist* n = curl_slist_append(connectTo.get(), target.c_str());
      if (!n) throw std::runtime_error("curl: out of memory");
      if (!connectTo) connectTo.reset(n);
    }
    pools = std::make_unique<detail::PoolSet>(static_cast<size_t>(std::max<long>(0, opts.max_idle_connections)),
                                              opts.idle_timeout, [this] { return newPool(); });
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { pools.reset(); }  // every easy handle lets go of the share first

  // A multi handle that keeps at most one connection, and its easy handle
  // with every option that is the same for each request set once.
  std::unique_ptr<detail::Pool> newPool() {
    auto p = std::make_unique<detail::Pool>();
    p->multi.reset(curl_multi_init());
    if (!p->multi) throw std::runtime_error("curl: out of memory");
    p->handle = detail::NewHandle();
    curl_multi_setopt(p->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    detail::SetUpHandle(p->handle.easy.get(), opts, share.get(), connectTo.get(), &p->sockets);
    return p;
  }
};

Transport::Transport(TransportOptions opts) {
  detail::CurlGlobalInit();
  st_ = std::make_shared<State>(std::move(opts));
}

Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return st_->opts; }

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) const {
  const TransportOptions& o = st_->opts;
  std::string proxy = o.proxy ? o.proxy(req.url) : std::string();

  // A pool of this Transport for this request alone, given back on every
  // path: preferably one whose handle last sent this very URL, which then
  // needs no parsing.
  struct checkedOut {
    detail::PoolSet& set;
    std::unique_ptr<detail::Pool> p;
    ~checkedOut() { set.GiveBack(std::move(p)); }
  } co{*st_->pools, st_->pools->Checkout(detail::OriginKey(req.url, proxy), req.url)};
  detail::Pool* p = co.p.get();

  auto checked = detail::CheckRequest(req, p->handle.url);
  if (!checked.ok()) return checked.error();
  const detail::CheckedRequest& c = *checked;
  if (ctx.IsDone()) return detail::ContextError(ctx, c.method, req.url, true);
  detail::SlistPtr headers = detail::HeaderList(req, c.sendsBody);

  CURL* e = p->handle.easy.get();
  detail::Transfer t;
  detail::SetUpRequest(p->handle, o, req, c, proxy, headers.get(), &p->sockets, t);
  auto outcome = detail::Perform(ctx, p->multi.get(), e);
  if (!outcome.ok()) {
    detail::DetachRequest(e);
    p->socket = CURL_SOCKET_BAD;
    return detail::URLError(c.method, req.url, ErrorKind::Other, 0, outcome.error().message());
  }
  auto r = detail::Conclude(ctx, *outcome, e, t, c, req.url);
  // The handle stays with the pool: drop its pointers to this call's state.
  detail::DetachRequest(e);
  p->socket = outcome->socket;
  p->http1 = !(r.ok() && r->http_version >= 20);
  return r;
}

std::shared_ptr<const Transport> NewDefaultTransport() {
  TransportOptions o;
  o.proxy = ProxyFromEnvironment();
  o.connect_timeout = std::chrono::seconds(30);
  o.keepalive = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(90);
  o.max_idle_connections = 100;
  o.disable_compression = true;
  return std::make_shared<const Transport>(std::move(o));
}

}  // namespace wendrel::httpclient
