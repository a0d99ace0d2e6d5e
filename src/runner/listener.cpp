/*
 * Serves a small HTTP or HTTPS endpoint from one I/O task: a health answer, and a check that opens
 * a sealed challenge and returns the nonce inside. One task binds the address and runs the loop, a
 * second waits for the context to end. An accepted connection becomes a session that cycles
 * through waiting, header, route and answer until it closes. Sessions are handled on the I/O task;
 * shutdown reaches them by posting a handler, then waits on a mutex-guarded count of open sessions
 * before it stops the loop and joins the task.
 */
#include "runner/listener.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fcntl.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/json.h"
#include "base/task.h"
#include "logging/log.h"
#include "runner/timings.h"
#include "runnerjob/seal.h"

namespace wendrel::runner {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// In bytes, per request header; a longer one is answered with status 431 and the connection is
// closed.
constexpr size_t kHeaderLimit = 65536;

// Opens a raw sealed box holding the JSON object of a wake-up challenge (no
// type tag required) and returns its nonce (empty when the object has none).
base::Result<std::string> openWakeChallenge(std::string_view sealed, const runnerjob::Key& pub,
                                            const runnerjob::Key& priv) {
  std::string nonce;
  // The callback fills `nonce` while the opened value is decoded, so it may be used only after the
  // error check below.
  auto err = runnerjob::OpenValueWith(
      sealed, pub, priv,
      [&nonce](base::json::ValueRef v) {
        return base::json::DecodeObject(v, "wakeChallenge", {{"nonce", nonce}});
      },
      {});
  if (err) return err;
  return nonce;
}

struct Server;

// Session is a template, so plain and TLS connections are unrelated types; this base lets the
// server keep both in one set.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it waits for a new request (shutdown).
  virtual void closeIfIdle() = 0;
};

// State shared by the I/O task, the watcher and callers of stop. `mu` guards `open`, `serving` and
// `ioDone`. `shutdownMu` is a separate lock because it is held for a whole shutdown, during which
// the I/O task must still be able to take `mu`.
struct Server {
  // Declared before the I/O context: handlers still queued when it is
  // destroyed end their sessions, which report here.
  std::mutex mu;
  // Notified when a session ends, when the I/O task ends and when the shutdown handler has
  // started; shutdown waits for all three kinds of change.
  std::condition_variable cv;
  int open = 0;  // open sessions
  bool serving = false;
  bool ioDone = false;  // the I/O task has ended
  std::set<SessionBase*> sessions;  // touched only on the I/O task
  bool stopping = false;            // touched only on the I/O task
  std::optional<ssl::context> tls;  // outlives every TLS stream

  // Run by one task, so handlers execute one after another and sessions need no locks among
  // themselves.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // If either key is missing, /wake-verify answers 503 while /healthz works as usual.
  std::optional<runnerjob::Key> pub, priv;
  std::string addr;
  bool useTLS = false;  // both files set
  std::string certFile, keyFile;
  // The `tls` attribute of a start failure: true whenever a certificate
  // file is configured, even when the missing key file means plain HTTP.
  bool tlsAttr() const { return !certFile.empty(); }

  // Shutdown state.
  std::mutex shutdownMu;
  bool shutDown = false;
  base::CancelFunc releaseWatcher;
  base::Task io;
  base::Task watcher;

  // Covers a caller that drops the stop function without calling it; after an explicit stop,
  // shutdown returns at once. The watcher must be released before the join, or the join would last
  // until the outer context ends.
  ~Server() {
    shutdown(Timings().listenerShutdown);
    releaseWatcher();
    if (watcher.joinable()) watcher.Join();
  }
  void serve();
  void serveOnce();
  void accept();
  void shutdown(base::Duration limit);
  void sessionOpened(SessionBase* s) {
    sessions.insert(s);
    std::lock_guard<std::mutex> l(mu);
    ++open;
  }
  // Called from the session's destructor, so the count falls when the last handler holding the
  // session is gone, not when its socket closes.
  void sessionClosed(SessionBase* s) {
    sessions.erase(s);
    std::lock_guard<std::mutex> l(mu);
    --open;
    cv.notify_all();
  }
};

// One client connection. Each pending operation captures a shared pointer to the session, and that
// is all that keeps it alive: a handler that returns without starting another operation ends it.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server* srv, Stream stream) : srv_(srv), stream_(std::move(stream)) { srv_->sessionOpened(this); }
  ~Session() override { srv_->sessionClosed(this); }

  // Sets one deadline for the TLS handshake, the wait for the first byte and the whole first
  // header together, so a slow handshake leaves less time for the header.
  void start() {
    headerDeadline_ = base::NowPlus(Timings().listenerHeaderTimeout);
    // Decided at compile time because a plain TCP stream has no handshake to call.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_at(headerDeadline_);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->waitForRequest(true);
                              });
    } else {
      waitForRequest(true);
    }
  }

  // A busy session is left alone here and closes itself once its answer is written, because
  // `stopping` is set by then.
  void closeIfIdle() override {
    if (idle_) close();
  }

 private:
  // Waits for the first bytes of the next request: up to the header limit
  // on a new connection, up to the idle limit on a kept-alive one.
  void waitForRequest(bool first) {
    if (srv_->stopping) return close();
    // Bytes read past the end of the previous request already belong to the next one, so there is
    // nothing to wait for.
    if (buf_.size() > 0) return readHeader();
    idle_ = true;
    auto& lowest = beast::get_lowest_layer(stream_);
    if (first)
      lowest.expires_at(headerDeadline_);
    else
      lowest.expires_at(base::NowPlus(Timings().listenerIdleTimeout));
    // A separate read for the first bytes shows when a request begins, which is the moment the
    // idle phase ends; reading the header directly would hide it.
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this(), first](beast::error_code ec,
                                                                                          size_t n) {
      self->idle_ = false;
      if (ec) return self->close();
      self->buf_.commit(n);
      // On a kept-alive connection the header time starts with the first byte; a new connection
      // keeps the deadline set in start().
      if (!first) self->headerDeadline_ = base::NowPlus(Timings().listenerHeaderTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    idle_ = false;
    // A Beast parser handles a single message, so each request needs a new one.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // set per route; only /wake-verify reads a body
    beast::get_lowest_layer(stream_).expires_at(headerDeadline_);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                if (ec == http::error::header_limit)
                                  return self->answerBare(http::status::request_header_fields_too_large);
                                // A client that left, a timeout or a cancelled read gets no
                                // answer; other parse failures get a 400.
                                if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                                    ec != asio::error::operation_aborted && ec != asio::error::eof)
                                  return self->answerBare(http::status::bad_request);
                                return self->close();
                              }
                              self->route();
                            });
  }

  void route() {
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    // Drops the query: "/healthz?x=1" matches "/healthz". Without a '?', find returns npos and
    // substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    keepAlive_ = req.keep_alive();
    // True while body bytes are still to come. A branch that answers without reading them must
    // clear `keepAlive_`, or they would be parsed as the next request.
    bool hasBody = !parser_->is_done();
    beast::get_lowest_layer(stream_).expires_never();  // bodies and answers are not limited
    if (path == "/healthz") {
      if (hasBody) keepAlive_ = false;  // its body is never read
      return answer(http::status::ok, "text/plain; charset=utf-8", "ok");
    }
    if (path == "/wake-verify") {
      // Checked before the keys, so a GET gets 405 even when no keys are configured.
      if (req.method() != http::verb::post) {
        if (hasBody) keepAlive_ = false;
        return answer(http::status::method_not_allowed, "", "");
      }
      if (!srv_->pub || !srv_->priv) {
        if (hasBody) keepAlive_ = false;
        return answer(http::status::service_unavailable, "", "");
      }
      if (!hasBody) return wakeVerify();
      // The header was parsed with no body limit, so a declared length is compared here; one
      // exactly at the maximum is still read.
      auto len = parser_->content_length();
      if (len && *len > kWakeChallengeMax) return tooLong();
      parser_->body_limit(kWakeChallengeMax);  // a chunked body
      http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec == http::error::body_limit) return self->tooLong();
        if (ec) {
          self->keepAlive_ = false;
          return self->answer(http::status::bad_request, "", "");
        }
        self->wakeVerify();
      });
      return;
    }
    if (hasBody) keepAlive_ = false;
    answer(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
  }

  // A body longer than any challenge: cut to its first 4,096 bytes it cannot
  // open, so it fails without being read.
  void tooLong() {
    // Part of the body may be unread, so the connection cannot carry another request. The client
    // sees the same 400 as for a challenge that does not open.
    keepAlive_ = false;
    logging::Warn("wake-verify: failed to open challenge",
                  {{"error", base::New(std::string(runnerjob::kDecryptionFailed))}});
    answer(http::status::bad_request, "", "");
  }

  // Requires both keys, which route() has checked. The body is fully read by now, so even a 400
  // leaves the connection reusable. A challenge holding {"nonce":"abc"} is answered with
  // {"nonce":"abc"} and a newline.
  void wakeVerify() {
    const std::string& body = parser_->get().body();
    auto nonce = openWakeChallenge(body, *srv_->pub, *srv_->priv);
    if (!nonce.ok()) {
      logging::Warn("wake-verify: failed to open challenge", {{"error", nonce.error()}});
      return answer(http::status::bad_request, "", "");
    }
    std::string out = "{\"nonce\":";
    base::json::AppendString(out, *nonce);
    out += "}\n";
    answer(http::status::ok, "application/json", std::move(out));
  }

  // For requests whose header could not be parsed: where the next request would start is unknown,
  // so the connection must close.
  void answerBare(http::status st) {
    keepAlive_ = false;
    answer(st, "", "");
  }

  // Sends the response and decides what follows. `stopping` is read here so that the client is
  // told of the close, and again after the write because shutdown may begin in between.
  void answer(http::status st, std::string_view contentType, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(st, 11);
    if (!contentType.empty()) res->set(http::field::content_type, contentType);
    res->body() = std::move(body);
    if (srv_->stopping) keepAlive_ = false;
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    // The parser may hold an unfinished header when answerBare() led here, hence the checks before
    // the method is read. A HEAD on /healthz announces length 2 and sends no body.
    if (parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head)
      res->body().clear();  // the length stays announced; a HEAD answer carries no body
    // async_write keeps only a reference to the response, so the handler holds the shared pointer
    // until the write is done.
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !self->keepAlive_ || self->srv_->stopping) return self->close();
      self->waitForRequest(false);
    });
  }

  // Closing the socket cancels a pending operation, whose handler then calls close() again; the
  // flag makes that second call do nothing. Socket errors are ignored, since the peer may already
  // be gone.
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Not owned. Sessions live in handlers of the server's own I/O context, so the server outlasts
  // them.
  Server* srv_;
  Stream stream_;
  // Belongs to the connection, not to a request, because it may carry the start of the next
  // request over.
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point headerDeadline_;
  // Starts true, so a connection still in its TLS handshake is closed at shutdown as well.
  bool idle_ = true;
  bool keepAlive_ = false;
  bool closed_ = false;
};

// System error texts in lower case ("address already in use").
// Asio opens its sockets without close-on-exec; scripts the runner starts
// must not inherit the listener's descriptors.
void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Changes just the first letter, and only an ASCII capital, so that the text reads well after a
// "bind: " prefix.
std::string errText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Binds, listens and then loads the certificate files. On an error the acceptor may be left open,
// and serveOnce() closes it.
base::Error listen(Server& s) {
  std::string host, port;
  if (base::Error err = base::SplitHostPort(s.addr, &host, &port)) return base::Errorf("listen tcp {}: {}", s.addr, err);
  beast::error_code ec;
  tcp::endpoint ep;
  // An address such as ":8080" means all interfaces: an IPv6 socket with v6_only off also takes
  // IPv4 clients, and plain IPv4 is the fallback when no IPv6 socket can be opened.
  if (host.empty()) {
    tcp::resolver r(s.ioc);
    auto res = r.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || res.empty()) return base::Errorf("listen tcp {}: {}", s.addr, ec ? errText(ec) : "no address");
    ep = res.begin()->endpoint();
    s.acceptor.open(ep.protocol(), ec);
    if (!ec) {
      s.acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
      s.acceptor.open(ep.protocol(), ec);
    }
  } else {
    tcp::resolver r(s.ioc);
    auto res = r.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || res.empty()) return base::Errorf("listen tcp {}: {}", s.addr, ec ? errText(ec) : "no address");
    ep = res.begin()->endpoint();
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return base::Errorf("listen tcp {}: socket: {}", s.addr, errText(ec));
  setCloseOnExec(s.acceptor.native_handle());
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (s.acceptor.bind(ep, ec); ec) return base::Errorf("listen tcp {}: bind: {}", s.addr, errText(ec));
  if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return base::Errorf("listen tcp {}: listen: {}", s.addr, errText(ec));
  if (s.useTLS) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain_file(s.certFile, ec);
    if (ec) return base::Errorf("open {}: {}", s.certFile, errText(ec));
    s.tls->use_private_key_file(s.keyFile, ssl::context::pem, ec);
    if (ec) return base::Errorf("open {}: {}", s.keyFile, errText(ec));
  }
  return {};
}

void Server::accept() {
  // Each accepted connection starts the next accept, so exactly one is pending at a time until the
  // acceptor closes.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly, as a server does.
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      // The handler holds the timer itself; destroying the timer early would cancel the wait and
      // retry at once.
      t->async_wait([this, t](beast::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    setCloseOnExec(sock.native_handle());
    if (stopping) return;
    if (tls) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls));
      s->start();
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(this, beast::tcp_stream(std::move(sock)));
      s->start();
    }
    accept();
  });
}

// Sets `ioDone` on a failed start too; otherwise shutdown would wait its full limit for a handler
// that no loop will run.
void Server::serve() {
  serveOnce();
  std::lock_guard<std::mutex> l(mu);
  ioDone = true;
  cv.notify_all();
}

void Server::serveOnce() {
  if (auto err = listen(*this)) {
    beast::error_code ec;
    acceptor.close(ec);
    logging::Error("runner health server failed", {{"addr", addr}, {"tls", tlsAttr()}, {"error", err}});
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    serving = true;
  }
  accept();
  try {
    ioc.run();
  } catch (const std::exception& e) {
    logging::Error("runner health server failed",
                   {{"addr", addr}, {"tls", tlsAttr()}, {"error", base::New(e.what())}});
  }
}

// A second caller blocks on `shutdownMu` until the first has finished, so whoever returns from
// here finds the server stopped.
void Server::shutdown(base::Duration limit) {
  std::lock_guard<std::mutex> once(shutdownMu);
  if (shutDown) return;
  shutDown = true;
  bool posted = false;
  // The handler refers to `posted` on this stack frame. That holds because the I/O task is joined
  // before the function returns, and no one runs the loop afterwards.
  asio::post(ioc, [this, &posted] {
    {
      std::lock_guard<std::mutex> l(mu);
      posted = true;
    }
    cv.notify_all();
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    // Copy: closing a session may end it and change the set.
    std::vector<SessionBase*> all(sessions.begin(), sessions.end());
    for (auto* s : all) s->closeIfIdle();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    // One deadline serves both waits, so together they take no longer than `limit`.
    auto deadline = base::NowPlus(limit);
    // The I/O task runs the handler above unless it never started serving.
    cv.wait_until(l, deadline, [&] { return posted || ioDone; });
    cv.wait_until(l, deadline, [&] { return open == 0; });
  }
  // Requests still in progress after the limit are cut when the I/O task
  // stops; the process is on its way out.
  ioc.stop();
  // If the task has not reached run() yet, the earlier stop makes run() return at once, so the
  // join does not hang on an idle loop.
  if (io.joinable()) io.Join();
  beast::error_code ec;
  // Needed when the posted handler never ran; after the join no other task touches the acceptor.
  acceptor.close(ec);
}

}  // namespace

// Returns before the address is bound, so a bind or certificate failure appears in the log and not
// to the caller. The returned function may be called more than once, and its copies share
// ownership of the server.
std::function<void()> startHealthServer(const base::Context& ctx, const std::string& addr,
                                        std::optional<runnerjob::Key> pub, std::optional<runnerjob::Key> priv,
                                        const std::string& certFile, const std::string& keyFile) {
  if (addr.empty()) return [] {};
  auto srv = std::make_shared<Server>();
  srv->addr = addr;
  srv->pub = pub;
  srv->priv = priv;
  srv->certFile = certFile;
  srv->keyFile = keyFile;
  srv->useTLS = !certFile.empty() && !keyFile.empty();
  // The tasks get a raw pointer: with a shared one, a task could drop the last reference and the
  // destructor would then join the task it runs on.
  Server* raw = srv.get();
  srv->io = base::Task("health-server", [raw] { raw->serve(); });
  auto [watchCtx, release] = base::WithCancel(ctx);
  srv->releaseWatcher = release;
  srv->watcher = base::Task("health-stop", [raw, watchCtx = watchCtx] {
    // Ends when the outer context ends or when stop releases it; in the second case shutdown has
    // already been done and returns at once.
    watchCtx.Wait();
    raw->shutdown(Timings().listenerShutdown);
  });
  auto stopMu = std::make_shared<std::mutex>();
  return [srv, stopMu] {
    // Without this lock, two concurrent callers could both find the watcher joinable and join it
    // twice.
    std::lock_guard<std::mutex> l(*stopMu);
    srv->shutdown(Timings().listenerShutdown);
    srv->releaseWatcher();
    if (srv->watcher.joinable()) srv->watcher.Join();
  };
}

}  // namespace wendrel::runner
