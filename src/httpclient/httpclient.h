// The process's one HTTP client layer, on libcurl's multi interface.
//
// Two objects, after Go's net/http:
//   - Transport: sends one request and reads its answer (no redirects). It
//     owns the connection settings (proxy rule, dial hook, TLS, limits) and
//     keeps connections for reuse: a request on any thread reuses an idle
//     connection to the same origin that an earlier request opened; the DNS
//     and TLS session caches are common to all of them. Idle connections
//     are capped for the whole Transport and closed once they have been
//     idle for the idle timeout, on time, whether or not the Transport is
//     used again (see pool.h). An idle HTTP/1 connection on which the peer
//     sent anything (bytes nobody asked for, such as a body after a 204
//     answer) is closed, never reused.
//   - Client: a Transport plus an overall time limit and Go's redirect policy
//     (at most 10 redirects; 301/302/303 turn any method but HEAD into a GET
//     without body, 307/308 repeat method and body; sensitive headers are
//     kept only for the first host's domain and its subdomains).
//
// A request waits inside curl_multi_poll, never in a polling loop: the
// caller's Context wakes it (curl_multi_wakeup from an OnDone callback), so
// a cancelled or expired Context ends the request at once.
//
// Errors are base::Error values; every transport failure carries a
// TransportError payload whose `kind` classifies it (timeout, DNS failure,
// connection refused, TLS trust, connection closed, address refused, ...)
// so callers never match texts. Texts follow Go's url.Error:
//   Post "http://127.0.0.1:8080/api/runner/heartbeat": connection refused
// A cancelled or expired Context wraps base::Canceled / base::DeadlineExceeded.
//
// Transport and Client are safe for concurrent use by many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::httpclient {

// Header lists keep order and duplicates; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (any case), or "" when absent.
std::string GetHeader(const Headers& h, std::string_view name);
// Replaces every header `name` (any case) by one with `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);
// Removes every header `name` (any case).
void DelHeader(Headers& h, std::string_view name);
bool HasHeader(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body, sent when non-empty or when `has_body` is set (a POST with an
  // empty body still sends Content-Length: 0).
  std::string body;
  bool has_body = false;
  // A time limit of this request alone (on top of the Context and the
  // Client's overall limit); zero means none.
  base::Duration timeout{0};
  // Largest answer body kept; a longer body is cut there (Response::truncated)
  // and the rest is not read. Zero means the Transport's default.
  size_t max_body = 0;
  // With `max_body`: read a longer body to its end and drop what lies beyond
  // the limit instead of stopping there (the connection stays reusable).
  bool read_excess = false;
  // Read the answer body to its end but keep none of it (Response::body stays
  // empty); `max_body` does not apply.
  bool discard_body = false;
};

struct Response {
  int status = 0;
  // Headers of the final answer (interim 1xx answers are dropped).
  Headers headers;
  std::string body;
  // The body was longer than the limit and was cut.
  bool truncated = false;
  // Set when the headers arrived but reading the body failed (connection
  // closed, time limit, cancellation): `status` and `headers` are valid and
  // `body` holds what arrived before the failure.
  base::Error body_error;
  // The URL of the final answer (after redirects).
  std::string url;
  // 10, 11, 20 (HTTP/1.0, 1.1, 2).
  int http_version = 0;
  // When the headers of this answer had arrived (before its body was read).
  base::TimePoint headers_at{};

  std::string Header(std::string_view name) const { return GetHeader(headers, name); }
};

// Classification of a transport failure. Callers decide on the kind, never
// on the text: a refusal by the dial check, a time limit, an untrusted
// certificate, an unknown name, a refused or otherwise failed connection and
// a connection closed before any answer are each their own kind.
enum class ErrorKind {
  Other,
  Canceled,            // the Context was cancelled
  Timeout,             // a deadline (Context, request or client limit, connect limit) passed
  DNS,                 // the host name did not resolve
  ConnectionRefused,   // the peer refused the connection (ECONNREFUSED)
  DialFailed,          // another failure to open the connection (unreachable network or host, ...)
  TLSTrust,            // the peer's certificate is not trusted / does not match the host
  TLS,                 // another TLS failure (handshake, protocol version)
  // The connection closed (or was reset) before the answer was complete: as
  // the request's error, before its headers (no answer at all, a cut status
  // line or header block); as Response::body_error, during its body.
  ConnectionClosed,
  AddressRefused,      // the dial check refused the address (wraps its error)
  UnsupportedScheme,   // a scheme other than http/https, or an https->http redirect refused
  TooManyRedirects,
  BadRequest,          // the request could not be built (bad URL, bad method, bad header)
};

// Typed payload of every transport failure (found with base::As through any
// wrapping). The error's text follows Go's url.Error: `op`, the quoted URL
// (its password replaced by "***"), ": " and `detail`. `op` and `detail`
// never hold the request's URL nor a redirect target, so a caller whose URL
// is itself a secret can word the failure without it (DescribeWithURL).
struct TransportError {
  ErrorKind kind = ErrorKind::Other;
  int curl_code = 0;    // CURLcode, 0 when the failure did not come from libcurl
  std::string op;       // "Post", "Get", ...; "parse" for a URL that does not parse
  std::string detail;   // what failed, e.g. "dial tcp 127.0.0.1:9: connect: connection refused"
};

// The kind of a transport failure anywhere in `err`'s chain (Other when
// `err` carries none).
ErrorKind KindOf(const base::Error& err);
bool IsTimeout(const base::Error& err);

// The text of the transport failure in `err`'s chain with its URL shown as
// `shown`: `op "shown": detail`. Empty when `err` carries no TransportError.
std::string DescribeWithURL(const base::Error& err, std::string_view shown);

// Decides whether a connection may be opened to `address` ("ip:port" or
// "[ip]:port"); `network` is "tcp4" or "tcp6". A non-nil error refuses it.
using DialCheck = std::function<base::Error(std::string_view network, std::string_view address)>;

// Chooses the proxy for a request URL: the proxy URL, or "" for a direct
// connection. Called for every hop (redirects included).
using ProxyFunc = std::function<std::string(std::string_view url)>;

// The Go standard library's proxy rule read from the environment once, at
// call time: HTTP_PROXY/http_proxy for http URLs, HTTPS_PROXY/https_proxy
// for https URLs (upper case first), NO_PROXY/no_proxy exclusions, never for
// localhost or loopback addresses.
ProxyFunc ProxyFromEnvironment();

// The same rule over given values (for tests and for ProxyFromEnvironment).
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY is ignored as Go does
};
ProxyFunc ProxyFromConfig(ProxyConfig cfg);

struct TransportOptions {
  // Proxy per request; absent means no proxy at all (the environment is
  // never consulted by libcurl itself).
  ProxyFunc proxy;
  // Checked for every socket libcurl opens (every address of a name, every
  // redirect hop). A refusal fails that attempt; when every attempt failed,
  // the request fails with an error of kind AddressRefused wrapping the first
  // refusal.
  DialCheck dial_check;
  base::Duration connect_timeout = std::chrono::seconds(30);  // name resolution included
  base::Duration keepalive = std::chrono::seconds(30);
  // An idle connection is closed once it has been idle this long.
  base::Duration idle_timeout = std::chrono::seconds(90);
  // Idle connections kept in all; beyond it the one idle the longest is closed.
  long max_idle_connections = 100;
  // Default bound of an answer body.
  size_t max_body = 64u << 20;
  // Never ask for a compressed answer (Go's DisableCompression). Otherwise a
  // request asks for gzip and has the answer decoded, as Go's transport
  // does, unless it sets Accept-Encoding or Range itself, is a HEAD request
  // or discards its body.
  bool disable_compression = false;
  // Extra trusted roots in PEM (tests inject their CA here); the system's
  // roots stay trusted.
  std::string extra_ca_pem;
  // Where to connect instead of a URL's host and port, in libcurl's
  // CONNECT_TO form "host:port:connect-host:connect-port"; the request keeps
  // its URL, Host header and TLS name, and the dial check sees the address
  // really dialled. Set in code by tests that reach a fixed vendor host on
  // loopback; nothing outside tests sets it.
  std::vector<std::string> connect_to;
};

// Sends single requests; see the file comment.
class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request, no redirects. A 3xx answer is returned as it is.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const;

  const TransportOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The HTTP round-tripper interface: anything that sends one request and
// returns its answer (a Transport, the error-report tunnel of the runner).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// Adapts a Transport to the RoundTripper interface.
class TransportRoundTripper : public RoundTripper {
 public:
  explicit TransportRoundTripper(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    return t_->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<const Transport> t_;
};

struct ClientOptions {
  // Overall limit of one Do call: connecting, sending, every redirect and
  // reading the answer body. Zero means none.
  base::Duration timeout{0};
  int max_redirects = 10;
  // Refuse (instead of following) a redirect from https to http.
  bool refuse_https_downgrade = false;
  // Follow a redirect from https to http, but without the sensitive headers
  // (Authorization, Cookie, ...), as on a redirect to another domain; they
  // stay dropped for the later hops.
  bool drop_auth_on_https_downgrade = false;
  // Decides whether a redirect answer is followed (status, the URL that
  // drew it, the resolved target). When set and it answers false, the
  // redirect answer itself is the result of Do, as with Go's
  // ErrUseLastResponse.
  std::function<bool(int status, std::string_view from, std::string_view to)> follow_redirect;
};

// A Transport with Go's client behaviour on top (redirects, overall limit).
class Client {
 public:
  Client(std::shared_ptr<const Transport> transport, ClientOptions opts = {});

  // Sends `req`, following redirects. Fails only when no answer headers were
  // received; a failure while reading the body is Response::body_error.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

  const std::shared_ptr<const Transport>& transport() const { return transport_; }
  const ClientOptions& options() const { return opts_; }

 private:
  std::shared_ptr<const Transport> transport_;
  ClientOptions opts_;
};

// Nil when `url` parses as Go's url.Parse reads it and as an absolute URL for
// libcurl; otherwise an error of kind BadRequest: the parser's error in Go's
// words, or "parse %q: invalid URL". The URL is quoted with its password
// hidden; the payload's op is "parse" and its detail the parser's reason
// ("invalid URL" where the reason would quote a piece of the URL).
base::Error CheckURL(std::string_view url);

// True when both absolute URLs have the same scheme, host and port: scheme
// and host compared without regard to case, a missing port read as the
// scheme's default (80 for http, 443 for https). False when either does not
// parse.
bool SameOrigin(std::string_view a, std::string_view b);

// Go's url.PathEscape: escapes `s` as one path segment. Dots are escaped
// too, so "." and ".." can never act as dot segments.
std::string PathSegmentEscape(std::string_view s);
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);

// The service client's transport: the environment's proxy settings, HTTP/2
// over TLS, pooled connections, no dial check. It asks for no compressed
// answers: the service's answers are small and sent as they are.
std::shared_ptr<const Transport> NewDefaultTransport();

}  // namespace wendrel::httpclient
