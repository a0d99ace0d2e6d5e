/*
 * Runs an HTTP/1.1 server on a loopback port picked by the system, optionally over TLS, and keeps
 * a copy of each request it has read to the end. An accept thread starts one thread per
 * connection, which loops over reading a request, recording it, asking the handler for an answer
 * and writing that answer. The handler, the recorded requests, the open descriptors and the thread
 * list share one mutex; the stop flag and the connection count are atomic. A pipe written at
 * destruction wakes the threads waiting in poll, after which the acceptor is joined before the
 * connection threads.
 */
#include "tests/fakeservice/collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace wendrel::fakeservice {

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("collector: ") + what);
}

// One accepted connection, plain or TLS.
struct conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // The SSL object goes first because it still refers to the descriptor. SSL_set_fd does not hand
  // over ownership, so the close has to happen here.
  ~conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // End of stream and errors both come back as -1, so callers need a single test for n <= 0.
  long read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  bool write(const std::string& s) {
    size_t off = 0;
    // A call may take fewer bytes than offered: if 600 of 1000 are accepted, off becomes 600 and
    // the next round offers the remaining 400.
    while (off < s.size()) {
      long w = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                   : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string CollectedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool CollectedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

struct Collector::Impl {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  // The destructor writes one byte and nobody reads it, so the read end stays readable and wakes
  // all pollers, not just the first.
  int wakeR = -1, wakeW = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  mutable std::mutex mu;
  std::function<CollectorAnswer(const CollectedRequest&)> handler;
  std::vector<CollectedRequest> requests;
  std::vector<int> openFds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Waits until `fd` is readable; false when the collector stops first.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeR, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The state of `fd` itself is not examined: a hangup or socket error also returns true, and
      // the read that follows reports it.
      if (n < 0 || (p[1].revents & POLLIN) || stopping) return false;
      return true;
    }
  }

  void acceptLoop() {
    for (;;) {
      if (!waitReadable(listenFd)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections++;
      std::lock_guard<std::mutex> l(mu);
      openFds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    conn c;
    c.fd = fd;
    // Forget the descriptor before `c` closes it, so the destructor never
    // shuts down a number the system has handed out again.
    struct forget {
      Impl& m;
      int fd;
      ~forget() {
        std::lock_guard<std::mutex> l(m.mu);
        std::erase(m.openFds, fd);
      }
    } f{*this, fd};
    if (ctx) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      // The handshake blocks on the socket without going through waitReadable; when the collector
      // stops, the destructor's shutdown of the descriptor is what ends it.
      if (SSL_accept(c.ssl) != 1) return;
    }
    // Lives across requests, because one read may bring the end of one request together with the
    // start of the next.
    std::string buf;
    char tmp[65536];
    for (;;) {
      // Headers.
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling while
        // some are pending could wait for data that is already here.
        if (!(c.ssl && SSL_pending(c.ssl) > 0) && !waitReadable(fd)) return;
        long n = c.read(tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      CollectedRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4, "/a".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t contentLength = 0;
      for (size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2; pos < head.size();) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
        if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) contentLength = std::stoul(v);
      }
      // Without a Content-Length header the length stays 0, the body is empty and whatever follows
      // the headers is taken as the next request.
      while (buf.size() < contentLength) {
        if (!(c.ssl && SSL_pending(c.ssl) > 0) && !waitReadable(fd)) return;
        long n = c.read(tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);
      std::function<CollectorAnswer(const CollectedRequest&)> h;
      {
        std::lock_guard<std::mutex> l(mu);
        // Recorded before the answer is chosen, so requests that end in a closed or hanging
        // connection are listed too. The handler is copied so that it runs without the mutex and
        // may itself call Requests or SetHandler.
        requests.push_back(req);
        h = handler;
      }
      CollectorAnswer a = h ? h(req) : CollectorAnswer{};
      using K = CollectorAnswer::Kind;
      if (a.kind == K::CloseBeforeReply) return;
      if (a.kind == K::Hang) {
        // Until the client closes its end or the collector stops.
        while (waitReadable(fd))
          if (c.read(tmp, sizeof tmp) <= 0) return;
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      // A 20-byte body is announced as 120 bytes; closing after the 20 leaves the client with an
      // incomplete body.
      size_t announced = a.kind == K::CutBody ? a.body.size() + 100 : a.body.size();
      out += "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + a.body;
      if (!c.write(out) || a.kind == K::CutBody) return;
    }
  }
};

Collector::Collector(std::string certPem, std::string keyPem) : impl_(std::make_shared<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  Impl& m = *impl_;
  if (!certPem.empty()) {
    m.ctx = SSL_CTX_new(TLS_server_method());
    must(m.ctx != nullptr, "SSL_CTX_new");
    // The memory BIO reads straight from the string without copying it, so the string must outlive
    // the BIO.
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    must(x && k, "read PEM");
    must(SSL_CTX_use_certificate(m.ctx, x) == 1 && SSL_CTX_use_PrivateKey(m.ctx, k) == 1, "use cert");
    // The context holds its own references to the certificate and key, so the local ones are
    // released.
    X509_free(x);
    EVP_PKEY_free(k);
  }
  int fds[2];
  must(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  m.wakeR = fds[0];
  m.wakeW = fds[1];
  m.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind choose a free one; getsockname then reads back the number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  must(::bind(m.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m.listenFd, 64) == 0, "listen");
  socklen_t len = sizeof a;
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  m.port = ntohs(a.sin_port);
  // Started last, since the accept loop reads the descriptors and the TLS context without locking.
  m.acceptor = std::thread([&m] { m.acceptLoop(); });
}

Collector::~Collector() {
  Impl& m = *impl_;
  m.stopping = true;
  char c = 1;
  (void)!::write(m.wakeW, &c, 1);
  m.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(m.mu);
    // Shutdown ends blocked reads and writes but leaves the closing to the connection threads,
    // which own the descriptors.
    for (int fd : m.openFds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without the mutex; each connection thread takes it on its way out
    // and would otherwise deadlock.
    threads = std::move(m.threads);
  }
  for (auto& t : threads) t.join();
  ::close(m.listenFd);
  ::close(m.wakeR);
  ::close(m.wakeW);
  if (m.ctx) SSL_CTX_free(m.ctx);
}

int Collector::Port() const { return impl_->port; }

std::string Collector::Origin() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void Collector::SetHandler(std::function<CollectorAnswer(const CollectedRequest&)> h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->handler = std::move(h);
}

std::vector<CollectedRequest> Collector::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

int Collector::Connections() const { return impl_->connections; }

}  // namespace wendrel::fakeservice
