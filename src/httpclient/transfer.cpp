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
#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/hostport.h"
#include "base/openssl_handles.h"
#include "base/strings.h"

namespace wendrel::httpclient::detail {
namespace {

size_t writeCbImpl(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->discard) return len;
  size_t room = t->maxBody > t->resp.body.size() ? t->maxBody - t->resp.body.size() : 0;
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    if (t->readExcess) return len;  // read on, keep nothing more
    return 0;  // stops the transfer; reported as a cut body, not an error
  }
  t->resp.body.append(data, len);
  return len;
}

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

curl_socket_t openSocketCb(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  try {
    if (purpose == CURLSOCKTYPE_IPCXN && (addr->family == AF_INET || addr->family == AF_INET6)) {
      char ip[INET6_ADDRSTRLEN] = {};
      int port = 0;
      if (addr->family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
        port = ntohs(sa->sin_port);
      } else {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
        port = ntohs(sa->sin6_port);
      }
      std::string address = base::JoinHostPort(ip, std::to_string(port));
      t->lastDialAddr = address;
      if (t->opts->dial_check) {
        base::Error e = t->opts->dial_check(addr->family == AF_INET ? "tcp4" : "tcp6", address);
        if (e) {
          if (!t->refusal) {
            t->refusal = std::move(e);
            t->refusedAddr = address;
          }
          return CURL_SOCKET_BAD;
        }
      }
    }
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s != CURL_SOCKET_BAD) t->pool->sockets++;
    return s;
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

int closeSocketCb(void* ud, curl_socket_t s) {
  static_cast<Pool*>(ud)->sockets--;
  return ::close(s);
}

// Adds the extra trusted roots to each new TLS context (OpenSSL backend).
CURLcode sslCtxCb(CURL*, void* sslctx, void* ud) {
  try {
    auto* pem = static_cast<const std::string*>(ud);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    base::BIOPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    for (;;) {
      base::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      X509_STORE_add_cert(store, cert.get());  // takes its own reference
    }
    ERR_clear_error();
    return CURLE_OK;
  } catch (...) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
}

long millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole seconds, at least 1.
long seconds(base::Duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

base::Result<CheckedRequest> CheckRequest(const Request& req) {
  CheckedRequest c;
  c.method = req.method.empty() ? std::string("GET") : req.method;
  const std::string& method = c.method;
  auto parts = ParseURL(req.url);
  if (!parts) return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid URL");
  c.parts = std::move(*parts);
  c.scheme = base::AsciiLower(c.parts.scheme);
  if (c.scheme != "http" && c.scheme != "https")
    return URLError(method, req.url, ErrorKind::UnsupportedScheme, 0,
                    "unsupported protocol scheme " + base::Quote(c.parts.scheme));
  if (c.parts.host.empty()) return URLError(method, req.url, ErrorKind::BadRequest, 0, "no Host in request URL");
  for (char ch : method)
    if (ch <= ' ' || ch == 0x7f || ch == ':' || ch == '(' || ch == ')')
      return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid method " + base::Quote(method));
  for (const auto& [k, v] : req.headers)
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return URLError(method, req.url, ErrorKind::BadRequest, 0, "invalid header field " + base::Quote(k));
  c.sendsBody = !req.body.empty() || req.has_body || method == "POST" || method == "PUT" || method == "PATCH";
  return c;
}

void SetUpEasy(CURL* e, const TransportOptions& o, const Request& req, const CheckedRequest& c,
               const std::string& proxy, CURLSH* share, Pool* pool, Transfer& t) {
  t.opts = &o;
  t.pool = pool;
  t.maxBody = req.max_body ? req.max_body : o.max_body;
  t.readExcess = req.read_excess;
  t.discard = req.discard_body;

  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // A connection keeps the close callback it was opened with: its data is
  // the pool, which outlives the connection.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocketCb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, pool);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.extra_ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslCtxCb);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&o.extra_ca_pem));
  }
  for (const std::string& target : o.connect_to) {
    curl_slist* n = curl_slist_append(t.connectTo.get(), target.c_str());
    if (!n) throw std::runtime_error("curl: out of memory");
    if (!t.connectTo) t.connectTo.reset(n);
  }
  if (t.connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connect_timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds(o.keepalive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds(o.keepalive));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds(o.idle_timeout));
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, millis(req.timeout)));
  // The proxy is always set explicitly: "" means a direct connection and
  // keeps libcurl from reading proxy variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  const std::string& method = c.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (c.sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!HasHeader(req.headers, "Accept-Encoding") && !HasHeader(req.headers, "Range") && method != "HEAD")
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
}

SlistPtr HeaderList(const Request& req, bool sendsBody) {
  SlistPtr list;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (!n) throw std::runtime_error("curl: out of memory");
    if (!list) list.reset(n);  // otherwise `n` is the head already owned
  };
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldAscii(k, "Host") || base::EqualFoldAscii(k, "Content-Length") ||
        base::EqualFoldAscii(k, "Transfer-Encoding"))
      continue;
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!HasHeader(req.headers, "Accept")) add("Accept:");
  if (sendsBody && !HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  add("Expect:");
  return list;
}

base::Result<Outcome> Perform(const base::Context& ctx, CURLM* multi, CURL* e) {
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK)
    return base::New(std::string("curl: ") + curl_multi_strerror(mc));
  Outcome out;
  bool finished = false;
  {
    base::DoneRegistration reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          out.code = msg->data.result;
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
      curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, e);
  return out;
}

}  // namespace wendrel::httpclient::detail
