/*
 * Runs HTTP requests over libcurl with results modelled on Go's client. Client::Do sets the
 * overall limit and loops over redirects, calling Transport::RoundTrip once per hop. RoundTrip
 * checks the request, borrows a pool from the Transport's State, points libcurl's callbacks at a
 * transfer on its stack, drives it until it ends or the Context does, and turns the outcome into a
 * Response or a typed error. The callbacks fill the transfer as dials, headers and body come in.
 * Pools have DNS and TLS session caches in common through one share handle, which must outlive
 * their easy handles.
 */
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "httpclient/internal.h"

namespace wendrel::httpclient {

// ---- headers ----

std::string GetHeader(const Headers& h, std::string_view name) {
  // The first match wins. An empty result may mean no such header or an empty value; HasHeader
  // tells which.
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return true;
  return false;
}

void DelHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualFoldAscii(kv.first, name); });
}

void SetHeader(Headers& h, std::string_view name, std::string value) {
  DelHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

// ---- errors ----

ErrorKind KindOf(const base::Error& err) {
  if (auto* t = base::As<TransportError>(err)) return t->kind;
  return ErrorKind::Other;
}

bool IsTimeout(const base::Error& err) { return KindOf(err) == ErrorKind::Timeout; }

namespace {

// Go's urlErrorOp: "Get", "Post", "Put"...
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = base::AsciiLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error urlError(std::string_view method, std::string_view url, ErrorKind kind, int code,
                     const std::string& detailText, base::Error cause = {}) {
  std::string text = opName(method) + " " + base::Quote(detail::RedactURL(url)) + ": " + detailText;
  return base::Typed(TransportError{kind, code}, std::move(text), std::move(cause));
}

// The client's overall limit: the cause given to its deadline.
const base::Error& clientTimeoutCause() {
  // A single object, made once even with several threads: Client::Do passes it as the deadline's
  // cause and contextError looks for it later.
  static const base::Error e = base::New("Client.Timeout exceeded");
  return e;
}

// The error for a Context that ended during a request.
base::Error contextError(const base::Context& ctx, std::string_view method, std::string_view url,
                         bool awaitingHeaders) {
  base::Error err = ctx.Err();
  // Both the client's limit and a deadline of the caller end the Context; the cause tells which,
  // and only the client's limit is named in the text.
  if (base::Is(ctx.Cause(), clientTimeoutCause())) {
    std::string text = err.message() + (awaitingHeaders ? " (Client.Timeout exceeded while awaiting headers)"
                                                        : " (Client.Timeout or context cancellation while reading body)");
    return urlError(method, url, ErrorKind::Timeout, 0, text, err);
  }
  ErrorKind kind = base::Is(err, base::DeadlineExceeded) ? ErrorKind::Timeout : ErrorKind::Canceled;
  return urlError(method, url, kind, 0, err.message(), err);
}

std::once_flag g_curlInit;

// Runs curl_global_init once per process however many Transports are made. If the initialization
// throws, call_once leaves the flag unset and the next Transport tries again.
void curlGlobalInit() {
  std::call_once(g_curlInit, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

// Per-transfer state reached from libcurl's callbacks.
struct transfer {
  const TransportOptions* opts = nullptr;
  size_t maxBody = 0;
  bool discard = false;
  bool drain = false;
  Response resp;
  bool headersDone = false;  // a final (non-1xx) status line and its headers arrived
  bool inHeaders = false;
  // The block being read collects here and moves to resp at its closing blank line, so an interim
  // answer never shows in resp.
  int pendingStatus = 0;
  Headers pendingHeaders;
  base::Error refusal;  // first dial refusal
  std::string refusedAddr;
  std::string lastDialAddr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t writeCbImpl(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  size_t len = size * n;
  if (t->discard) return len;
  // Compares before subtracting, as size_t would wrap. With maxBody 10 and 7 bytes held, room is
  // 3: a chunk of 5 is cut to 3 and marked truncated, while a chunk of 3 fits whole.
  size_t room = t->maxBody > t->resp.body.size() ? t->maxBody - t->resp.body.size() : 0;
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    if (t->drain) return len;  // the rest is read and dropped
    return 0;  // stops the transfer; reported as a cut body, not an error
  }
  t->resp.body.append(data, len);
  return len;
}

size_t headerCbImpl(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a new header block (interim 1xx answers,
    // proxy CONNECT answers are replaced by the next one).
    t->pendingHeaders.clear();
    t->pendingStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 204 No Content" gives "204" here. Text that is no number gives 0, and a block
      // below 200 is not taken as the answer.
      std::string code(line.substr(sp + 1, 3));
      t->pendingStatus = std::atoi(code.c_str());
    }
    t->inHeaders = true;
    return len;
  }
  if (line.empty()) {
    // End of a header block.
    if (t->inHeaders && t->pendingStatus >= 200) {
      // Only a final answer gets here; a 100 or 103 block skips this and is dropped below.
      t->resp.status = t->pendingStatus;
      t->resp.headers = std::move(t->pendingHeaders);
      t->resp.headers_at = base::Clock::now();
      // From now on a failure no longer loses the answer: RoundTrip reports it in body_error
      // beside the status and headers.
      t->headersDone = true;
    }
    t->pendingHeaders.clear();
    t->inHeaders = false;
    return len;
  }
  if (!t->inHeaders) return len;  // trailers
  if (line[0] == ' ' || line[0] == '\t') {
    // Obsolete line folding: continue the previous value.
    if (!t->pendingHeaders.empty()) {
      // The fold becomes one space: value "a" followed by a line of a tab and "b" gives "a b".
      t->pendingHeaders.back().second += ' ';
      std::string_view v = line;
      while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
      t->pendingHeaders.back().second += std::string(v);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pendingHeaders.emplace_back(std::string(name), std::string(value));
  return len;
}

// libcurl callbacks never let an exception escape: a failure aborts the
// transfer instead.
size_t writeCb(char* data, size_t size, size_t n, void* ud) {
  try {
    return writeCbImpl(data, size, n, ud);
  } catch (...) {
    return 0;
  }
}

size_t headerCb(char* data, size_t size, size_t n, void* ud) {
  try {
    return headerCbImpl(data, size, n, ud);
  } catch (...) {
    return 0;
  }
}

// libcurl calls this for an address it is about to dial, after the name lookup, so dial_check
// judges the numeric address really used. With a proxy set, that is the proxy's address.
curl_socket_t openSocketCb(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<transfer*>(ud);
  try {
    if (purpose == CURLSOCKTYPE_IPCXN && (addr->family == AF_INET || addr->family == AF_INET6)) {
      char ip[INET6_ADDRSTRLEN] = {};
      int port = 0;
      std::string address;
      if (addr->family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
        port = ntohs(sa->sin_port);
        address = std::string(ip) + ":" + std::to_string(port);
      } else {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
        port = ntohs(sa->sin6_port);
        address = "[" + std::string(ip) + "]:" + std::to_string(port);
      }
      t->lastDialAddr = address;
      if (t->opts->dial_check) {
        base::Error e = t->opts->dial_check(addr->family == AF_INET ? "tcp4" : "tcp6", address);
        if (e) {
          // A host may have several addresses, and libcurl can go on to the next after a refusal.
          // The first refusal is kept for the error text; if a later address connects, it goes
          // unused.
          if (!t->refusal) {
            t->refusal = std::move(e);
            t->refusedAddr = address;
          }
          return CURL_SOCKET_BAD;
        }
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

// Adds the extra trusted roots to each new TLS context (OpenSSL backend).
CURLcode sslCtxCb(CURL*, void* sslctx, void* ud) {
  try {
    auto* pem = static_cast<const std::string*>(ud);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so the one from the read must be given up.
      X509_free(cert);
    }
    // The loop ends on a read that finds no further certificate, which leaves an entry in the
    // thread's OpenSSL error queue; a later TLS call could take it for its own failure.
    ERR_clear_error();
    BIO_free(bio);
    return CURLE_OK;
  } catch (...) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
}

// One connection pool of a Transport: a multi handle (its connection cache)
// and a reusable easy handle. A request checks one out for its whole run, so
// a pool is used by one thread at a time, but any thread may use any pool:
// a request reuses the idle connections of whichever pool it gets.
struct pool {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  base::Clock::time_point idleSince{};
  pool() = default;
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;
  ~pool() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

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

// What a Transport owns. mu guards idle, the caches in share are guarded by locks, and a
// checked-out pool belongs to its request and needs no lock.
struct Transport::State {
  TransportOptions opts;
  shareLocks locks;
  CURLSH* share = nullptr;
  std::mutex mu;
  // Idle pools, the most recently used last.
  std::vector<std::unique_ptr<pool>> idle;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    idle.clear();  // every easy handle lets go of the share first
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<pool> newPool() {
    auto p = std::make_unique<pool>();
    p->multi = curl_multi_init();
    p->easy = curl_easy_init();
    if (!p->multi || !p->easy) throw std::runtime_error("curl: out of memory");
    // The limit is for one pool's connection cache, not for the Transport as a whole.
    curl_multi_setopt(p->multi, CURLMOPT_MAXCONNECTS, opts.max_idle_connections);
    curl_multi_setopt(p->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return p;
  }

  // Moves the pools left unused for longer than the idle timeout (the
  // oldest come first) out of the idle list, to be closed outside the lock.
  void takeStale(base::Clock::time_point now, std::vector<std::unique_ptr<pool>>& stale) {
    // giveBack appends with a fresh time and checkout takes from the back, so idle times fall from
    // front to back and the scan can stop at the first fresh pool. Pools idle for 100, 95 and 20
    // seconds under a 90 second limit give n = 2.
    size_t n = 0;
    while (n < idle.size() && now - idle[n]->idleSince > opts.idle_timeout) ++n;
    for (size_t i = 0; i < n; ++i) stale.push_back(std::move(idle[i]));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The most recently used idle pool (its connections are the likeliest to
  // be alive), or a new one. Stale pools are closed with their connections.
  std::unique_ptr<pool> checkout() {
    // Declared outside the locked block, so the old pools are destroyed after mu is released;
    // closing their connections may take time and would hold up other requests.
    std::vector<std::unique_ptr<pool>> stale;
    {
      std::lock_guard<std::mutex> l(mu);
      takeStale(base::Clock::now(), stale);
      if (!idle.empty()) {
        auto p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    return newPool();
  }

  // Returns a pool after a request.
  void giveBack(std::unique_ptr<pool> p) {
    // Must stay above the lock guard: locals are destroyed in reverse order, so mu is released
    // before the stale pools close.
    std::vector<std::unique_ptr<pool>> stale;
    std::lock_guard<std::mutex> l(mu);
    // Stamped under the lock, so the order in idle matches the order of the times, as takeStale
    // needs.
    p->idleSince = base::Clock::now();
    takeStale(p->idleSince, stale);
    idle.push_back(std::move(p));
  }
};

Transport::Transport(TransportOptions opts) {
  curlGlobalInit();
  st_ = std::make_shared<State>();
  st_->opts = std::move(opts);
  st_->share = curl_share_init();
  if (!st_->share) throw std::runtime_error("curl: out of memory");
  // The lock functions and their data are set before the share is used, since several threads will
  // reach its caches at once. locks sits in the heap-allocated State, so its address holds for the
  // share's life.
  curl_share_setopt(st_->share, CURLSHOPT_LOCKFUNC, shareLock);
  curl_share_setopt(st_->share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
  curl_share_setopt(st_->share, CURLSHOPT_USERDATA, &st_->locks);
  curl_share_setopt(st_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(st_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return st_->opts; }

// Sends one request and follows no redirect. A failure before the final headers returns an error;
// a later one returns the Response with body_error set, so callers must look at both. The checks
// up to checkout cost no pool.
base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) const {
  const TransportOptions& o = st_->opts;
  const std::string& method = req.method.empty() ? std::string("GET") : req.method;

  auto parts = detail::ParseURL(req.url);
  if (!parts) return urlError(method, req.url, ErrorKind::BadRequest, 0, "invalid URL");
  std::string scheme = base::AsciiLower(parts->scheme);
  if (scheme != "http" && scheme != "https")
    return urlError(method, req.url, ErrorKind::UnsupportedScheme, 0,
                    "unsupported protocol scheme " + base::Quote(parts->scheme));
  if (parts->host.empty()) return urlError(method, req.url, ErrorKind::BadRequest, 0, "no Host in request URL");
  for (char c : method)
    if (c <= ' ' || c == 0x7f || c == ':' || c == '(' || c == ')')
      return urlError(method, req.url, ErrorKind::BadRequest, 0, "invalid method " + base::Quote(method));
  if (ctx.IsDone()) return contextError(ctx, method, req.url, true);

  // A pool of this Transport for this request alone.
  struct checkedOut {
    State& st;
    std::unique_ptr<pool> p;
    // Runs on each way out, by return or throw. co is declared before t and hl, so it goes last
    // and they are gone by the time another request can take the pool.
    ~checkedOut() {
      if (p) st.giveBack(std::move(p));
    }
  } co{*st_, st_->checkout()};
  pool* p = co.p.get();

  CURL* e = p->easy;
  // Clears the options of the request before, including one that returned early, so none of them
  // reaches this one. The connections are kept by the multi handle and survive the reset.
  curl_easy_reset(e);
  transfer t;
  t.opts = &o;
  // A request limit of 0 means none of its own, and the Transport's applies.
  t.maxBody = req.max_body ? req.max_body : o.max_body;
  t.discard = req.discard_body;
  t.drain = req.drain_past_max;

  curl_easy_setopt(e, CURLOPT_SHARE, st_->share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps dot segments such as "/a/../b" as the caller wrote them, which libcurl would otherwise
  // resolve.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to Client::Do, which applies its limit, its veto and its header rules at
  // each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl may otherwise use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // Otherwise a proxy's CONNECT answer would reach headerCb, and its 200 would set headersDone
  // before the server has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/2 is negotiated over TLS only; plain http stays at HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.extra_ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslCtxCb);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&o.extra_ca_pem));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.connect_timeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl takes whole seconds here: 500 ms would become 0, so the least is 1.
  long ka = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.keepalive).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
  // A pool in steady use does not become stale as a whole, so the connections in it need the idle
  // limit too.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.idle_timeout).count())));
  // Zero or less sets no limit here. A positive value under 1 ms is raised to 1, because libcurl
  // reads 0 as no limit.
  if (req.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count())));
  // The proxy is always set explicitly: "" means a direct connection and
  // keeps libcurl from reading proxy variables itself.
  std::string proxy = o.proxy ? o.proxy(req.url) : std::string();
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  // Method and body.
  bool sendsBody = !req.body.empty() || req.has_body || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Not copied by libcurl: req.body must stay unchanged until the transfer is over. This option
    // also makes the request a POST, so for other methods the next line replaces the word.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: the caller's, minus libcurl's own additions that Go's client
  // does not send (Accept, a form Content-Type, Expect: 100-continue).
  curl_slist* hl = nullptr;
  struct slistFree {
    // A reference, because add changes hl after this object is made and the destructor must free
    // the list as it then stands. libcurl does not copy the list, so it has to live past the
    // transfer.
    curl_slist*& l;
    ~slistFree() { curl_slist_free_all(l); }
  } hlFree{hl};
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(hl, line.c_str());
    if (!n) throw std::runtime_error("curl: out of memory");
    hl = n;
  };
  for (const auto& [k, v] : req.headers) {
    // A line break in a name or value would start a header line of its own, so the request is
    // refused rather than altered.
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return urlError(method, req.url, ErrorKind::BadRequest, 0, "invalid header field " + base::Quote(k));
    if (base::EqualFoldAscii(k, "Host") || base::EqualFoldAscii(k, "Content-Length") ||
        base::EqualFoldAscii(k, "Transfer-Encoding"))
      continue;
    // libcurl reads "X-A:" as an order to leave the header out, and "X-A;" as one to send it with
    // an empty value.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!HasHeader(req.headers, "Accept")) add("Accept:");
  if (sendsBody && !HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);
  // Setting this makes libcurl both ask for gzip and unpack it, so maxBody counts unpacked bytes.
  // A caller who names an encoding gets the bytes as sent, and a range could cut a compressed
  // stream in the middle.
  if (!HasHeader(req.headers, "Accept-Encoding") && !HasHeader(req.headers, "Range") && method != "HEAD")
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  // Run the transfer; the Context's end wakes the wait at once.
  CURLM* multi = p->multi;
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK)
    return urlError(method, req.url, ErrorKind::Other, 0, std::string("curl: ") + curl_multi_strerror(mc));
  CURLcode result = CURLE_OK;
  bool finished = false, ctxEnded = false;
  {
    // curl_multi_wakeup is the multi call that may come from another thread. The inner block ends
    // reg before the pool can pass to another request.
    base::DoneRegistration reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      // Read before the Context is looked at, so a transfer that has just finished counts as
      // finished even if the Context ended meanwhile.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) break;
      // The multi handle itself failed and there is no result for this transfer, so one is chosen
      // that maps to ConnectionClosed.
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        finished = true;
        break;
      }
      if (ctx.IsDone()) {
        ctxEnded = true;
        break;
      }
      // A wakeup that comes between the check above and this call is not lost: it makes the next
      // poll return at once. Sixty seconds is only the longest single wait.
      curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
    }
  }
  // Needed before the next request can add the easy handle again; a connection fit for reuse stays
  // in the multi handle's cache.
  curl_multi_remove_handle(multi, e);

  Response& resp = t.resp;
  if (t.headersDone) {
    long ver = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
    resp.http_version = ver == CURL_HTTP_VERSION_2_0 ? 20 : ver == CURL_HTTP_VERSION_1_0 ? 10 : ver == CURL_HTTP_VERSION_3 ? 30 : 11;
    char* eff = nullptr;
    // The string belongs to the easy handle and does not outlast the reset below, so it is copied
    // into resp.url first.
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    resp.url = eff ? eff : req.url;
  }

  // The handle goes back to the Transport's idle pools: drop its pointers to this
  // call's state now.
  curl_easy_reset(e);

  // Tested before result, which is still CURLE_OK when the Context ended the loop.
  if (ctxEnded) {
    base::Error err = contextError(ctx, method, req.url, !t.headersDone);
    if (!t.headersDone) return err;
    resp.body_error = err;
    return std::move(resp);
  }
  // writeCb stops at the limit by returning 0, which libcurl reports as a write error; truncated
  // marks that as a normal end.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && resp.truncated)) {
    if (!t.headersDone) return urlError(method, req.url, ErrorKind::ConnectionClosed, 0, "malformed HTTP response");
    return std::move(resp);
  }

  // Classify the failure.
  std::string detailText = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(result));
  ErrorKind kind = ErrorKind::Other;
  base::Error cause;
  std::string text;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = ErrorKind::DNS;
      text = "dial tcp: lookup " + parts->host + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::DNS;
      text = "proxyconnect tcp: dial tcp: lookup: no such host";
      break;
    case CURLE_COULDNT_CONNECT:
      // libcurl sees a refused socket as an ordinary connect failure; the recorded refusal gives
      // the real reason.
      if (t.refusal) {
        kind = ErrorKind::AddressRefused;
        cause = t.refusal;
        text = "dial tcp " + t.refusedAddr + ": " + t.refusal.message();
      } else {
        kind = ErrorKind::ConnectionRefused;
        text = "dial tcp" + (t.lastDialAddr.empty() ? std::string() : " " + t.lastDialAddr) +
               ": connect: connection refused";
      }
      break;
    // Covers both the connect limit and the request's own; the Context's deadline was handled
    // above.
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      text = t.headersDone ? "request time limit exceeded while reading body"
                           : "request time limit exceeded while awaiting headers";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      kind = ErrorKind::TLSTrust;
      text = "tls: failed to verify certificate: " + detailText;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      kind = ErrorKind::TLS;
      text = "tls: " + detailText;
      break;
    case CURLE_GOT_NOTHING:
      kind = ErrorKind::ConnectionClosed;
      text = "EOF";
      break;
    case CURLE_PARTIAL_FILE:
      kind = ErrorKind::ConnectionClosed;
      text = "unexpected EOF";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = ErrorKind::ConnectionClosed;
      text = "connection closed: " + detailText;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ErrorKind::UnsupportedScheme;
      text = "unsupported protocol scheme " + base::Quote(parts->scheme);
      break;
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::BadRequest;
      text = "invalid URL: " + detailText;
      break;
    default:
      text = detailText;
      break;
  }
  base::Error err = urlError(method, req.url, kind, static_cast<int>(result), text, cause);
  if (t.headersDone) {
    resp.body_error = err;
    return std::move(resp);
  }
  return err;
}

// ---- Client ----

Client::Client(std::shared_ptr<const Transport> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(opts) {}

namespace {

// Go's isDomainOrSubdomain.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 literal or its zone has no subdomains, yet "::1%.example.com" would pass the suffix
  // test below.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  if (sub.size() <= parent.size()) return false;
  if (sub.compare(sub.size() - parent.size(), parent.size(), parent) != 0) return false;
  // The character before the suffix must be a dot: "a.example.com" belongs to "example.com",
  // "badexample.com" does not.
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view k) {
  return base::EqualFoldAscii(k, "Authorization") || base::EqualFoldAscii(k, "Www-Authenticate") ||
         base::EqualFoldAscii(k, "Cookie") || base::EqualFoldAscii(k, "Cookie2");
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (opts_.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, opts_.timeout, clientTimeoutCause());
  struct cancelAtEnd {
    base::CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } cae{cancel};

  const std::string origMethod = req.method.empty() ? "GET" : req.method;
  std::string firstHost;
  if (auto pu = detail::ParseURL(req.url)) firstHost = base::AsciiLower(pu->host);
  bool stripSensitive = false;
  int redirects = 0;
  for (;;) {
    auto r = transport_->RoundTrip(ctx, req);
    if (!r.ok()) return r;
    Response& resp = r.value();
    int s = resp.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return r;
    std::string loc = resp.Header("Location");
    if (loc.empty()) return r;  // Go returns such an answer as it is
    auto next = detail::ResolveReference(req.url, loc);
    if (!next)
      return urlError(origMethod, req.url, ErrorKind::BadRequest, 0,
                      "failed to parse Location header " + base::Quote(loc));
    // Checked before counting: a limit of 2 follows two redirects and fails on the third.
    if (redirects >= opts_.max_redirects)
      return urlError(origMethod, *next, ErrorKind::TooManyRedirects, 0,
                      fmt::format("stopped after {} redirects", opts_.max_redirects));
    auto np = detail::ParseURL(*next);
    auto cp = detail::ParseURL(req.url);
    if (!np) return urlError(origMethod, *next, ErrorKind::BadRequest, 0, "invalid redirect URL");
    // A veto is no error: the caller gets the redirect answer itself.
    if (opts_.follow_redirect && !opts_.follow_redirect(s, req.url, *next)) return r;
    std::string nscheme = base::AsciiLower(np->scheme);
    if (nscheme != "http" && nscheme != "https")
      return urlError(origMethod, *next, ErrorKind::UnsupportedScheme, 0,
                      "unsupported protocol scheme " + base::Quote(np->scheme));
    if (opts_.refuse_https_downgrade && cp && base::AsciiLower(cp->scheme) == "https" && nscheme == "http")
      return urlError(origMethod, *next, ErrorKind::UnsupportedScheme, 0, "refusing redirect from https to http");
    redirects++;
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD" && !req.method.empty()) req.method = "GET";
      req.body.clear();
      req.has_body = false;
      DelHeader(req.headers, "Content-Type");
    }
    // Compared with the first host, not the previous one. The flag is not cleared again, and the
    // erased headers do not return if a later hop leads back.
    if (!stripSensitive && !isDomainOrSubdomain(base::AsciiLower(np->host), firstHost)) stripSensitive = true;
    if (opts_.drop_auth_on_https_downgrade && cp && base::AsciiLower(cp->scheme) == "https" && nscheme == "http")
      stripSensitive = true;
    if (stripSensitive)
      std::erase_if(req.headers, [](const auto& kv) { return isSensitiveHeader(kv.first); });
    req.url = *next;
  }
}

std::shared_ptr<const Transport> NewDefaultTransport() {
  TransportOptions o;
  o.proxy = ProxyFromEnvironment();
  o.connect_timeout = std::chrono::seconds(30);
  o.keepalive = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(90);
  // Applies to each pool, so requests that run at once may together leave more than 100
  // connections idle.
  o.max_idle_connections = 100;
  return std::make_shared<const Transport>(std::move(o));
}

}  // namespace wendrel::httpclient
