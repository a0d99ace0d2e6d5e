/*
 * Runs one HTTP request on a reusable libcurl easy handle. The handle gets its callbacks and fixed
 * options once; each request is then checked, given its header list and own options, run on a
 * multi handle and detached. Meanwhile libcurl calls back into the request's Transfer: the socket
 * callback checks the address and counts the socket, the header callback fills status and headers,
 * and the write callback the body. The handle only borrows the Transfer, URL, body and header
 * list, so they must live until the detach. The socket counter must live longer, because a kept
 * connection closes later.
 */
#include "httpclient/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/hostport.h"
#include "base/openssl_handles.h"
#include "base/strings.h"
#include "base/url.h"

namespace wendrel::httpclient::detail {
namespace {

size_t writeCbImpl(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Claiming the whole chunk keeps the transfer going to its normal end, which leaves the
  // connection reusable. The size limit is not applied to a discarded body.
  if (t->discard) return len;
  size_t room = t->maxBody > t->resp.body.size() ? t->maxBody - t->resp.body.size() : 0;
  // With maxBody 10 and 8 bytes held, a chunk of 5 leaves room for 2: those are kept and the body
  // is marked truncated. A body of exactly maxBody bytes is not cut.
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    if (t->readExcess) return len;  // read on, keep nothing more
    return 0;  // stops the transfer; reported as a cut body, not an error
  }
  t->resp.body.append(data, len);
  return len;
}

// Headers gather in the pending fields and reach resp only at the blank line that ends a block
// with a final status. libcurl passes one whole line per call, not null-terminated, and any return
// other than len aborts the transfer.
size_t headerCbImpl(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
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
      // "HTTP/1.1 204 No Content" gives "204". Without a space the status stays 0, and the block
      // is then never published.
      std::string code(line.substr(sp + 1, 3));
      t->pendingStatus = std::atoi(code.c_str());
    }
    t->inHeaders = true;
    return len;
  }
  if (line.empty()) {
    // End of a header block.
    if (t->inHeaders && t->pendingStatus >= 200) {
      t->resp.status = t->pendingStatus;
      t->resp.headers = std::move(t->pendingHeaders);
      t->resp.headers_at = base::Clock::now();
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
      // The fold and its leading blanks become one space: "a" followed by the line "   b" gives "a
      // b". A folded line before the first field is dropped.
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

// libcurl calls this for each address it tries, before connecting, so the check sees the resolved
// address rather than the host name. With a proxy in use, that is the proxy's address.
curl_socket_t openSocketCb(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  try {
    if (purpose == CURLSOCKTYPE_IPCXN && (addr->family == AF_INET || addr->family == AF_INET6)) {
      char ip[INET6_ADDRSTRLEN] = {};
      int port = 0;
      std::string zone;  // the interface index of a scoped IPv6 address
      if (addr->family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
        port = ntohs(sa->sin_port);
      } else {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
        port = ntohs(sa->sin6_port);
        // curl applies a URL's zone after this callback: take it from the URL.
        if (sa->sin6_scope_id != 0) {
          // A scope id of 2 gives "%2", the interface's number, while the URL's zone keeps its own
          // text, such as "%lo".
          zone = "%" + std::to_string(sa->sin6_scope_id);
        } else {
          zone = t->urlZone;
        }
      }
      std::string address = base::JoinHostPort(ip, std::to_string(port));
      // Recorded before the check, so it names the last address tried even when that one is
      // refused.
      t->lastDialAddr = address;
      if (t->opts->dial_check) {
        // The check sees the zone: a zoned address is judged apart.
        base::Error e = t->opts->dial_check(addr->family == AF_INET ? "tcp4" : "tcp6",
                                            zone.empty() ? address : base::JoinHostPort(ip + zone, std::to_string(port)));
        if (e) {
          // Several addresses may be refused in one transfer. The first refusal is kept together
          // with its own address, and later ones do not replace it.
          if (!t->refusal) {
            t->refusal = std::move(e);
            t->refusedAddr = address;
          }
          return CURL_SOCKET_BAD;
        }
      }
    }
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    // Only a socket that really opened is counted, which pairs each increment with one decrement
    // in closeSocketCb.
    if (s != CURL_SOCKET_BAD) ++*t->sockets;
    return s;
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

// The data is the counter and not a Transfer, because a kept connection may close long after the
// request that opened it. The counter is a plain int, so the handle's connections must be opened
// and closed by one thread at a time.
int closeSocketCb(void* ud, curl_socket_t s) {
  --*static_cast<int*>(ud);
  return ::close(s);
}

// Adds the extra trusted roots to each new TLS context (OpenSSL backend).
CURLcode sslCtxCb(CURL*, void* sslctx, void* ud) {
  try {
    auto* pem = static_cast<const std::string*>(ud);
    // The store still belongs to the TLS context and must not be freed here. The roots are added
    // to whatever it already holds.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // The BIO reads the text in place without copying it, so the string must stay unchanged while
    // the loop runs.
    base::BIOPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    for (;;) {
      base::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      X509_STORE_add_cert(store, cert.get());  // takes its own reference
    }
    // Reading past the last certificate leaves an error in the thread's OpenSSL queue, where a
    // later TLS call could take it for its own failure.
    ERR_clear_error();
    return CURLE_OK;
  } catch (...) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
}

// Fractions are cut off, so anything below a millisecond becomes 0, which libcurl's timeout
// options do not treat as a very short limit.
long millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole seconds, at least 1.
long seconds(base::Duration d) {
  // 1900 ms gives 1, and 300 ms is cut to 0 and then raised to 1.
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

// The result points into parsed, so parsed must stay in place and must not be given another URL
// while the CheckedRequest is in use.
base::Result<CheckedRequest> CheckRequest(const Request& req, ParsedURL& parsed) {
  CheckedRequest c;
  c.method = req.method.empty() ? std::string("GET") : req.method;
  const std::string& method = c.method;
  if (parsed.text.empty() || parsed.text != req.url) {
    // Cleared before parsing, so that a failed parse leaves no text behind. Otherwise a later
    // request for the old URL would match it and skip parsing with no valid handle.
    parsed.text.clear();
    parsed.handle = ParseURLHandle(req.url, parsed.parts);
    if (!parsed.handle) return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid URL");
    parsed.scheme = base::AsciiLower(parsed.parts.scheme);
    parsed.text = req.url;
  }
  c.url = &parsed;
  const URLParts& parts = parsed.parts;
  if (parsed.scheme != "http" && parsed.scheme != "https")
    return URLError(method, req.url, ErrorKind::UnsupportedScheme, 0,
                    "unsupported protocol scheme " + base::Quote(parts.scheme));
  if (parts.host.empty()) return URLError(method, req.url, ErrorKind::BadRequest, 0, "no Host in request URL");
  // The method goes into the request line as it is, where a space or line break would end it early
  // and turn the rest into something else.
  for (char ch : method)
    if (ch <= ' ' || ch == 0x7f || ch == ':' || ch == '(' || ch == ')')
      return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid method " + base::Quote(method));
  // A line break in a name or value would start a new header line, and a colon in a name would
  // move the point where the value begins.
  for (const auto& [k, v] : req.headers)
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid header field " + base::Quote(k));
  // An empty POST, PUT or PATCH counts as sending a body, so it goes out with a length of 0
  // instead of as a request without one.
  c.sendsBody = !req.body.empty() || req.has_body || method == "POST" || method == "PUT" || method == "PATCH";
  return c;
}

std::string OriginKey(std::string_view url, std::string_view proxy) {
  size_t sep = url.find("://");
  std::string_view scheme = url.substr(0, sep == std::string_view::npos ? 0 : sep);
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string key;
  key.reserve(scheme.size() + authority.size() + proxy.size() + 4);
  key += scheme;
  key += "://";
  key += authority;
  // Lower-cased before the proxy is added, because a proxy URL can hold a user name and password,
  // in which case matters.
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  key += ' ';
  key += proxy;
  return key;
}

Handle NewHandle() {
  Handle h;
  h.easy.reset(curl_easy_init());
  if (!h.easy) throw std::runtime_error("curl: out of memory");
  return h;
}

void SetUpHandle(CURL* e, const TransportOptions& o, CURLSH* share, curl_slist* connectTo, int* sockets) {
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  // Sends the path as written; libcurl would otherwise turn /a/../b into /b.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect answer is returned like any other, so each new target has to come back as a request
  // of its own and pass the checks again.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for name lookup timeouts, which does not work in a
  // program with many threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCb);
  // A connection keeps the close callback it was opened with: its data is
  // the counter, which outlives the connection.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocketCb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, sockets);
  // A proxy's 200 to CONNECT would otherwise reach headerCb, which publishes any status from 200
  // up as the answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Offers HTTP/2 on TLS connections only; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.extra_ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslCtxCb);
    // libcurl keeps this pointer and uses it for each new TLS connection, so the options must
    // outlive the handle. The cast only fits the option's type, as sslCtxCb does not change the
    // string.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&o.extra_ca_pem));
  }
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connect_timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds(o.keepalive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds(o.keepalive));
  // libcurl itself also declines to reuse a connection that has been idle longer than this.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds(o.idle_timeout));
}

bool WantsCompression(const TransportOptions& o, const Request& req, const CheckedRequest& c) {
  // A caller who sets Accept-Encoding gets the body as the server encoded it. With Range, a piece
  // from the middle of a gzip stream could not be decoded on its own.
  return !o.disable_compression && !req.discard_body && c.method != "HEAD" &&
         !HasHeader(req.headers, "Accept-Encoding") && !HasHeader(req.headers, "Range");
}

void SetUpRequest(Handle& h, const TransportOptions& o, const Request& req, const CheckedRequest& c,
                  const std::string& proxy, curl_slist* headers, int* sockets, Transfer& t) {
  CURL* e = h.easy.get();
  t.opts = &o;
  t.sockets = sockets;
  // A request limit of 0 means the Transport's limit applies.
  t.maxBody = req.max_body ? req.max_body : o.max_body;
  t.readExcess = req.read_excess;
  t.discard = req.discard_body;
  t.urlZone.clear();
  // The zone of an IPv6 literal host ("[fe80::1%25lo]"): libcurl applies it
  // only after the dial check has seen the address. Most URLs have none and
  // are not parsed again.
  if (c.url->parts.host.find(':') != std::string::npos && req.url.find('%') != std::string::npos) {
    if (auto u = base::URL::Parse(req.url); u.ok()) {
      const std::string& host = u->Host;
      if (size_t pct = host.find('%'); !host.empty() && host[0] == '[' && pct != std::string::npos) {
        // For the host "[fe80::1%lo]" pct is 8 and the bracket is at 11, so the three characters
        // "%lo" are taken, percent sign included.
        size_t close = host.find(']', pct);
        t.urlZone = host.substr(pct, close == std::string::npos ? std::string::npos : close - pct);
      }
    }
  }

  curl_easy_setopt(e, CURLOPT_CURLU, c.url->handle.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // For libcurl 0 means no limit, so a positive timeout below a millisecond is raised to 1 instead
  // of removing the limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.timeout.count() > 0 ? std::max<long>(1, millis(req.timeout)) : 0L);
  // The proxy is always set explicitly: "" means a direct connection and
  // keeps libcurl from reading proxy variables itself.
  if (!h.proxy || *h.proxy != proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    h.proxy = proxy;
  }

  // HTTPGET first: it clears what an earlier request left (HEAD's no-body
  // flag, a POST), so each request states its method in full.
  const std::string& method = c.method;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const char* custom = nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (c.sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl reads the body from req without copying it. The explicit size lets it contain zero
    // bytes. This option also switches the handle to POST, so PUT and others replace only the
    // method's name.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") custom = method.c_str();
  } else if (method != "GET") {
    custom = method.c_str();
  }
  // Set even when null, which removes the name left by an earlier request. After a DELETE, the
  // next GET would otherwise still be sent as DELETE.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom);
  if (bool gzip = WantsCompression(o, req, c); gzip != h.gzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, gzip ? "gzip" : nullptr);
    h.gzip = gzip;
  }
}

// The callbacks stay installed with null data, so SetUpRequest must run before the next transfer.
// Closing an idle connection still works, since closeSocketCb has the counter as its data.
void DetachRequest(CURL* e) {
  curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
}

SlistPtr HeaderList(const Request& req, bool sendsBody) {
  SlistPtr list;
  auto add = [&](const std::string& line) {
    // Copies the line and returns the list's head. On failure it returns null and leaves the list
    // as it was, still owned by list when the throw unwinds.
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (!n) throw std::runtime_error("curl: out of memory");
    if (!list) list.reset(n);  // otherwise `n` is the head already owned
  };
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldAscii(k, "Host") || base::EqualFoldAscii(k, "Content-Length") ||
        base::EqualFoldAscii(k, "Transfer-Encoding"))
      continue;
    // libcurl takes "Name:" with nothing after it as an order to leave the header out, and "Name;"
    // as a header with an empty value.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!HasHeader(req.headers, "Accept")) add("Accept:");
  if (sendsBody && !HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  // Otherwise libcurl may announce a larger body with Expect: 100-continue and hold it back while
  // it waits for the server's go-ahead.
  add("Expect:");
  return list;
}

base::Result<Outcome> Perform(const base::Context& ctx, CURLM* multi, CURL* e) {
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK)
    return base::New(std::string("curl: ") + curl_multi_strerror(mc));
  Outcome out;
  bool finished = false;
  {
    // curl_multi_wakeup is the one multi call allowed from another thread. The surrounding block
    // ends the registration before the function returns, after which the caller may destroy multi.
    base::DoneRegistration reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      // Messages are read before the error and Context tests, so a transfer that completed in this
      // round counts as finished even if the Context ended at the same moment.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          out.code = msg->data.result;
          // Read while the handle is in `multi`: libcurl finds the kept
          // connection through it.
          curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &out.socket);
        }
      }
      if (finished) break;
      if (mc != CURLM_OK) {
        out.code = CURLE_RECV_ERROR;
        break;
      }
      if (ctx.IsDone()) {
        out.ctxEnded = true;
        break;
      }
      // Returns on socket activity, a libcurl timer or a wakeup; 60 seconds is only the upper
      // bound. A wakeup sent between the IsDone test and this call is remembered and ends the wait
      // at once, so it is not lost.
      curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
    }
  }
  // Done on every way out of the loop. A finished transfer can leave its connection in multi for
  // reuse, while one stopped midway loses it.
  curl_multi_remove_handle(multi, e);
  return out;
}

}  // namespace wendrel::httpclient::detail
