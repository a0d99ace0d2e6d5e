/*
 * Plays the HTTP service a runner talks to, in two layers. The lower one is a general HTTP/1.1
 * server with one task per connection: it parses a request, records it, calls a handler and sends
 * the reply with whatever delay, cut or stall the reply asks for. The upper one is that handler:
 * it maps the request to a route, records it again with route and job id, and picks a scripted
 * reply or a built-in one backed by a job queue. The layers have separate mutexes and condition
 * variables, which the waiting methods use to follow progress. Stopping wakes pollers through a
 * pipe and joins the tasks before closing descriptors.
 */
#include "tests/fakeservice/fakeservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"

namespace wendrel::fakeservice {

namespace {

std::string lower(std::string_view s) { return base::AsciiLower(s); }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into 2 * 16 + 15 = 47, which is '/'. A '%' not followed by two hex digits is copied
// as it stands. Query text passes plusIsSpace; path segments do not, since '+' is an ordinary
// character there.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
        hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection show up as an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldAscii(k, name)) return true;
  return false;
}

// The first matching name wins, compared after decoding: in "a=1&b=x+y", "b" gives "x y". A name
// without '=' gives "", the same as an absent one.
std::string RecordedRequest::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    std::string k = percentDecode(kv.substr(0, eq), true);
    if (k == name) return eq == std::string_view::npos ? "" : percentDecode(kv.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

// ---- HttpServer ----

struct HttpServer::Impl {
  // Set in the constructor and read by the connection tasks without the mutex, so it must not
  // change once the server has started.
  Handler handler;
  int listenFd = -1;
  int wakeR = -1, wakeW = -1;  // written on Stop: wakes every waiting connection
  int port = 0;
  std::atomic<bool> stopping{false};
  base::Task acceptTask;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::vector<base::Task> connTasks;
  // Keeps the descriptors of finished connections as well. They are closed in Stop and not
  // earlier, so no number in this list can have been reused for another file.
  std::vector<int> connFds;
  size_t connections = 0;
  size_t straysSent = 0;
  size_t openConnections = 0;  // accepted and not yet closed by the peer

  // Waits up to `d` (forever when d < 0) for the peer to close, data to
  // arrive (when `forData`), or the server to stop. Returns false when the
  // server stops or the peer closed.
  bool waitFd(int fd, Duration d, bool forData) {
    // POLLRDHUP reports that the peer closed its sending side, which a wait that does not ask for
    // data would otherwise miss.
    pollfd p[2] = {{fd, static_cast<short>(POLLRDHUP | (forData ? POLLIN : 0)), 0}, {wakeR, POLLIN, 0}};
    int ms = d.count() < 0 ? -1 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (stopping) return false;
      // Running out of time counts as success: the peer stayed connected for the whole wait.
      if (r == 0) return true;
      // Checked ahead of the data case, so data arriving together with a close also returns false;
      // readRequest copes by reading regardless.
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      if (forData && (p[0].revents & POLLIN)) return true;
      if (d.count() >= 0) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return true;
        // The cast drops the fraction, so one is added: with 3.4 ms left the poll gets 4 ms and
        // does not end ahead of the deadline.
        ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      }
    }
  }

  // Reads one request from `fd` into `req`, using `buf` for leftovers.
  bool readRequest(int fd, std::string& buf, RecordedRequest& req) {
    // Adds one read to `buf`. The result of the wait is ignored on purpose of the check below:
    // recv returns the last bytes of a closed peer first, and 0 only after them.
    auto fill = [&]() -> bool {
      if (!waitFd(fd, Duration(-1), true)) {
        // The peer may have sent data and closed at once: try a read anyway.
      }
      if (stopping) return false;
      char tmp[16384];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    // A request line with no space or just one is refused; serve then closes the connection
    // without recording anything.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The target is kept whole beside its parts: "/x?a=1" gives path "/x" and query "a=1", both
    // still percent-encoded.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      req.headers.emplace_back(h.substr(0, colon), v);
    }
    // Chunked encoding is tested first, so a Content-Length sent along with it is ignored.
    if (lower(req.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        // Parsing stops at the first character that is not a hex digit, which skips chunk
        // extensions: "1a;x" gives 26.
        size_t n = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
        buf.erase(0, le + 2);
        // The two extra bytes are the line break after the chunk data. For the final chunk of size
        // 0 they are the empty line that ends the body.
        while (buf.size() < n + 2)
          if (!fill()) return false;
        req.body.append(buf, 0, n);
        buf.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (req.HasHeader("Content-Length")) {
      size_t n = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
      while (buf.size() < n)
        if (!fill()) return false;
      req.body = buf.substr(0, n);
      // Bytes beyond the body stay in `buf` and start the next request on this connection.
      buf.erase(0, n);
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      RecordedRequest req;
      if (!readRequest(fd, buf, req)) break;
      req.at = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> l(mu);
        // Recorded before the handler runs, so a waiting test can see a request whose reply is
        // delayed, dropped or hanging.
        requests.push_back(req);
      }
      cv.notify_all();
      Reply rep;
      try {
        // Called without the mutex, so a slow handler does not block other connections or the
        // query methods. An exception becomes a 500 reply rather than ending the task.
        rep = handler(req);
      } catch (const std::exception& e) {
        rep = Reply::With(500, std::string("handler threw: ") + e.what());
      }
      // The delay is cut short when the peer closes or the server stops, and then no reply is
      // sent.
      if (rep.delay.count() > 0 && !waitFd(fd, rep.delay, false)) break;
      if (rep.hang) {
        waitFd(fd, Duration(-1), false);
        break;
      }
      if (rep.drop) break;
      // These replies are defined to have no body, so neither rep.body nor a Content-Length goes
      // out; a client would otherwise misjudge where the next reply starts.
      bool noBody = rep.status == 204 || rep.status == 304 || (rep.status >= 100 && rep.status < 200) ||
                    req.method == "HEAD";
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reasonPhrase(rep.status) + "\r\n";
      bool hasCT = false;
      for (const auto& [k, v] : rep.headers) {
        if (base::EqualFoldAscii(k, "Content-Type")) hasCT = true;
        out += k + ": " + v + "\r\n";
      }
      // A missing type is guessed from the first byte: "[1]" goes out as JSON, "ok" as plain text.
      if (!hasCT && !rep.body.empty() && !noBody)
        out += std::string("Content-Type: ") +
               ((rep.body[0] == '{' || rep.body[0] == '[') ? "application/json" : "text/plain; charset=utf-8") +
               "\r\n";
      if (!noBody) out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      bool closeAfter = base::EqualFoldAscii(req.Header("Connection"), "close");
      out += "\r\n";
      if (noBody) {
        if (!writeAll(fd, out)) break;
        if (!rep.stray.empty()) {
          // Sends bytes that belong to no reply, after the complete bodiless one. Without the
          // pause, both writes could reach the client in a single read.
          if (!waitFd(fd, std::chrono::milliseconds(20), false) || !writeAll(fd, rep.stray)) break;
          {
            std::lock_guard<std::mutex> l(mu);
            straysSent++;
          }
          cv.notify_all();
        }
      } else if (rep.cut_body_at) {
        // Content-Length already names the full size: a 10-byte body cut at 4 announces 10, sends
        // 4 and closes. The min turns a cut beyond the end into the whole body.
        out += rep.body.substr(0, std::min(*rep.cut_body_at, rep.body.size()));
        writeAll(fd, out);
        break;
      } else if (rep.trickle.count() > 0) {
        // The headers go out at once, then one byte after each pause: 5 bytes at 100 ms take about
        // half a second.
        if (!writeAll(fd, out)) break;
        bool ok = true;
        for (char c : rep.body) {
          if (!waitFd(fd, rep.trickle, false) || !writeAll(fd, std::string_view(&c, 1))) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      } else {
        out += rep.body;
        if (!writeAll(fd, out)) break;
      }
      if (closeAfter) break;
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeR, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (stopping) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small writes such as single trickled bytes are not held
      // back to be merged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(mu);
      // Stop may have begun since the poll returned; a connection accepted that late is closed
      // instead of served.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections++;
      openConnections++;
      connFds.push_back(fd);
      connTasks.emplace_back("fakesvc-conn", [this, fd] {
        // Shutdown tells the peer that the connection is over, while the descriptor stays open for
        // Stop to close. The open count drops here, whichever side ended the connection.
        serve(fd);
        ::shutdown(fd, SHUT_RDWR);
        {
          std::lock_guard<std::mutex> g(mu);
          openConnections--;
        }
        cv.notify_all();
      });
    }
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) { impl_->handler = std::move(handler); }

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start(const std::string& host) {
  Impl& m = *impl_;
  int fds[2];
  // Start has no way to return a failure: a pipe or listening socket that cannot be set up aborts
  // the process.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  m.wakeR = fds[0];
  m.wakeW = fds[1];
  // A colon occurs in IPv6 literals such as "::1" but not in IPv4 ones, so it decides the address
  // family.
  bool v6 = host.find(':') != std::string::npos;
  m.listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so the system assigns a free one, read back below
  // once the socket is bound.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(m.listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(m.listenFd, 128) != 0) {
    std::perror("fakeservice: listen");
    std::abort();
  }
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  m.port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Last step, because the loop uses the descriptors set above without a lock.
  m.acceptTask = base::Task("fakesvc-accept", [&m] { m.acceptLoop(); });
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  // Does nothing if Start was not called or Stop already ran, so an explicit Stop followed by the
  // destructor is fine. The flag is set before the pipe is written, so a woken task finds it true.
  if (m.listenFd < 0 || m.stopping.exchange(true)) return;
  char c = 1;
  (void)!::write(m.wakeW, &c, 1);
  // Joined first: after this, no connection can be added to the lists handled below.
  m.acceptTask.Join();
  std::vector<base::Task> tasks;
  {
    std::lock_guard<std::mutex> l(m.mu);
    for (int fd : m.connFds) ::shutdown(fd, SHUT_RDWR);
    // Taken out of the shared state so that joining happens without the mutex, which each task
    // needs to lower the open count.
    tasks = std::move(m.connTasks);
  }
  for (auto& t : tasks) t.Join();
  for (int fd : m.connFds) ::close(fd);
  m.connFds.clear();
  ::close(m.listenFd);
  ::close(m.wakeR);
  ::close(m.wakeW);
}

int HttpServer::Port() const { return impl_->port; }
std::string HttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Leaves the connection and stray counters alone. WaitForRequests looks at this list's size, so
  // after a clear it counts from zero again.
  impl_->requests.clear();
}

bool HttpServer::WaitForStrayBytes(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->straysSent >= n; });
}

bool HttpServer::WaitForRequests(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t HttpServer::Connections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->connections;
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->openConnections;
}

bool HttpServer::WaitForOpenConnections(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Waits for exactly n, since this count falls as well as rises; the other waits accept n or
  // more.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->openConnections == n; });
}

// ---- FakeService ----

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::Heartbeat: return "heartbeat";
    case Route::Claim: return "claim";
    case Route::JobStatus: return "status";
    case Route::Ack: return "ack";
    case Route::Log: return "log";
    case Route::Result: return "result";
    case Route::Shutdown: return "shutdown";
    case Route::SentryEnvelope: return "sentry-envelope";
    case Route::Other: return "other";
  }
  return "other";
}

namespace {
// Sizes the per-route arrays, so Route::Other must stay the last enumerator; one placed after it
// would index past their end.
constexpr int kRoutes = static_cast<int>(Route::Other) + 1;

Route classify(const RecordedRequest& r, std::string& jobID) {
  const std::string& p = r.path;
  if (r.method == "POST" && p == "/api/runner/heartbeat") return Route::Heartbeat;
  if (r.method == "POST" && p == "/api/runner/shutdown") return Route::Shutdown;
  if (r.method == "POST" && p == "/api/runner/sentry-envelope") return Route::SentryEnvelope;
  if (r.method == "GET" && p == "/api/runner/jobs/claim") return Route::Claim;
  static const std::string prefix = "/api/runner/jobs/";
  if (p.rfind(prefix, 0) == 0) {
    std::string rest = p.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return Route::Other;
    std::string seg = rest.substr(0, slash), action = rest.substr(slash + 1);
    // Decoded after splitting, so an encoded slash stays inside the id: "a%2Fb/ack" gives job
    // "a/b" and action "ack".
    jobID = percentDecode(seg, false);
    if (r.method == "GET" && action == "status") return Route::JobStatus;
    if (r.method == "POST" && action == "ack") return Route::Ack;
    if (r.method == "POST" && action == "log") return Route::Log;
    if (r.method == "POST" && action == "result") return Route::Result;
    // The id was filled in before the action was known, so it is emptied again for an unknown
    // action or a wrong method.
    jobID.clear();
  }
  return Route::Other;
}

}  // namespace

struct FakeService::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string apiKey;
  // One-time replies, used up in order. They come before a handler, which comes before the fixed
  // reply, which comes before the built-in answer.
  std::deque<Reply> queued[kRoutes];
  std::optional<Reply> fixed[kRoutes];
  std::function<Reply(const RecordedRequest&)> handlers[kRoutes];
  std::string heartbeatAnswer = R"({"maxConcurrent":0,"origin":"self_hosted"})";
  std::map<std::string, std::string> statuses;
  std::deque<FakeJob> jobs;
  std::optional<std::array<uint8_t, 32>> runnerKey;
  std::vector<RecordedRequest> requests;
  // Must change together with `requests` under the mutex, or WaitFor would disagree with what
  // Requests returns.
  size_t counts[kRoutes] = {};  // recorded requests per route, for WaitFor
  uint64_t tokenSeq = 0;
  std::unique_ptr<HttpServer> server;

  Reply builtin(Route r, const RecordedRequest& req) {
    // Taken here, so callers must not already hold it: std::mutex is not recursive.
    std::unique_lock<std::mutex> l(mu);
    switch (r) {
      case Route::Heartbeat:
        return Reply::With(200, heartbeatAnswer);
      case Route::Claim: {
        std::string lane = req.QueryParam("purpose");
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
          // A job with no Lane fits any claim; otherwise it must equal the "purpose" query value.
          // The earliest fitting job wins, and the ones passed over keep their place.
          if (!it->Lane.empty() && it->Lane != lane) continue;
          FakeJob j = std::move(*it);
          jobs.erase(it);
          std::string payload;
          if (j.PayloadBase64) {
            payload = *j.PayloadBase64;
          } else {
            // The key is needed just for sealing. A job that brings its own PayloadBase64 is
            // delivered as given, even before the first heartbeat.
            if (!runnerKey) return Reply::With(500, "fake service: no runner public key yet (no heartbeat)");
            payload = SealBase64(*runnerKey, j.Plaintext);
          }
          // Numbers generated tokens from "claim-token-1"; jobs with their own token do not
          // advance the sequence.
          if (j.ClaimToken.empty()) j.ClaimToken = "claim-token-" + std::to_string(++tokenSeq);
          std::string body;
          base::json::Writer w(body);
          w.BeginObject();
          w.Key("jobId").String(j.JobID);
          w.Key("type").String(j.Type);
          w.Key("purpose").String(j.Purpose);
          w.Key("claimToken").String(j.ClaimToken);
          w.Key("payload").String(payload);
          if (!j.SentryTrace.empty()) w.Key("sentryTrace").String(j.SentryTrace);
          if (!j.SentryBaggage.empty()) w.Key("sentryBaggage").String(j.SentryBaggage);
          w.EndObject();
          return Reply::With(200, body);
        }
        return Reply::With(204);
      }
      case Route::JobStatus: {
        auto it = statuses.find(req.jobID);
        // A job with no status set counts as running, whether or not it was ever added.
        std::string st = it == statuses.end() ? "running" : it->second;
        std::string body;
        base::json::Writer(body).BeginObject().Key("status").String(st).EndObject();
        return Reply::With(200, body);
      }
      case Route::Ack:
      case Route::Log:
      case Route::Result:
      case Route::Shutdown:
      case Route::SentryEnvelope:
        return Reply::With(200, "{}");
      case Route::Other:
        break;
    }
    return Reply::With(404, "404 page not found\n");
  }

  // Takes a copy to add the route and job id to. The HttpServer recorded the request earlier, so
  // its own list lacks both.
  Reply handle(RecordedRequest req) {
    std::string jobID;
    Route r = classify(req, jobID);
    req.route = static_cast<int>(r);
    req.jobID = jobID;
    int ri = static_cast<int>(r);
    std::function<Reply(const RecordedRequest&)> h;
    std::optional<Reply> reply;
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(req);
      counts[ri]++;
      // Happens before the authorization check, so a heartbeat answered with 401 still supplies
      // the key.
      if (r == Route::Heartbeat) {
        // Remember the runner's public key for sealing.
        auto doc = base::json::Parse(req.body);
        if (doc.ok()) {
          if (const auto* pk = doc->root().Find("publicKey"); pk && pk->kind() == base::json::Kind::String) {
            // Decoded into a local array first: text that is invalid or not exactly 32 bytes long
            // leaves the previous key in place.
            std::array<uint8_t, 32> key{};
            size_t n = 0;
            if (sodium_base642bin(key.data(), key.size(), pk->text().data(), pk->text().size(), nullptr, &n, nullptr,
                                  sodium_base64_VARIANT_ORIGINAL) == 0 &&
                n == 32)
              runnerKey = key;
          }
        }
      }
      // Comes before the queue, so a refused request does not use up a queued reply. An empty
      // apiKey turns the check off.
      if (!apiKey.empty() && req.Header("Authorization") != "Bearer " + apiKey)
        reply = Reply::With(401, R"({"error":"unauthorized"})");
      else if (!queued[ri].empty()) {
        reply = std::move(queued[ri].front());
        queued[ri].pop_front();
      } else if (handlers[ri]) {
        h = handlers[ri];
      } else if (fixed[ri]) {
        reply = fixed[ri];
      }
    }
    cv.notify_all();
    if (reply) return *reply;
    // Runs after the mutex is released, so a handler may call FakeService methods such as AddJob
    // or SetJobStatus.
    if (h) return h(req);
    return builtin(r, req);
  }
};

FakeService::FakeService() : impl_(std::make_shared<Impl>()) {
  // A negative result is a failure; libsodium returns 1 when it was already initialized, which is
  // fine here.
  if (sodium_init() < 0) std::abort();
  // The server lives inside the Impl, so its handler holds a plain pointer; a shared one would
  // keep the Impl alive through itself.
  Impl* m = impl_.get();
  impl_->server = std::make_unique<HttpServer>([m](const RecordedRequest& r) { return m->handle(r); });
  impl_->server->Start();
}

// Stops the tasks while the Impl they use still exists.
FakeService::~FakeService() { impl_->server->Stop(); }

std::string FakeService::URL() const { return impl_->server->URL(); }
int FakeService::Port() const { return impl_->server->Port(); }
HttpServer& FakeService::server() { return *impl_->server; }

void FakeService::SetAPIKey(std::string key) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->apiKey = std::move(key);
}

void FakeService::SetReply(Route r, Reply reply) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->fixed[static_cast<int>(r)] = std::move(reply);
}

void FakeService::QueueReply(Route r, Reply reply) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->queued[static_cast<int>(r)].push_back(std::move(reply));
}

void FakeService::SetHandler(Route r, std::function<Reply(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Storing an empty function removes the handler, and requests fall through to the fixed or
  // built-in reply.
  impl_->handlers[static_cast<int>(r)] = std::move(h);
}

void FakeService::ResetReplies() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Clears the scripted replies alone; the key, heartbeat answer, job statuses and queued jobs
  // remain.
  for (int i = 0; i < kRoutes; i++) {
    impl_->queued[i].clear();
    impl_->fixed[i].reset();
    impl_->handlers[i] = nullptr;
  }
}

void FakeService::SetHeartbeatAnswer(std::string json) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->heartbeatAnswer = std::move(json);
}

void FakeService::SetJobStatus(const std::string& jobID, std::string status) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->statuses[jobID] = std::move(status);
}

void FakeService::AddJob(FakeJob job) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->jobs.push_back(std::move(job));
}

size_t FakeService::PendingJobs() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->jobs.size();
}

std::optional<std::array<uint8_t, 32>> FakeService::RunnerPublicKey() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->runnerKey;
}

std::string FakeService::SealBase64(const std::array<uint8_t, 32>& publicKey, std::string_view plaintext) {
  // A sealed box is 48 bytes longer than its input, for the ephemeral public key and the tag: 100
  // bytes of plaintext become 148 before encoding.
  std::vector<unsigned char> sealed(plaintext.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      publicKey.data()) != 0)
    throw std::runtime_error("crypto_box_seal failed");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::Requests(Route r) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& q : impl_->requests)
    if (q.route == static_cast<int>(r)) out.push_back(q);
  return out;
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->requests.clear();
  for (auto& c : impl_->counts) c = 0;
  // Takes the server's mutex while holding this one. That order cannot deadlock with a request,
  // because the server calls its handler with its own mutex released.
  impl_->server->ClearRequests();
}

bool FakeService::WaitFor(Route r, size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Counts from the last ClearRequests, so requests that came before the call satisfy it at once.
  // A request counts as soon as it is recorded, perhaps before its reply is sent.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->counts[static_cast<int>(r)] >= n; });
}

}  // namespace wendrel::fakeservice
