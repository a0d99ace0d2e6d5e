// One request on a libcurl easy handle, step by step: the checks libcurl
// would not make, the easy-handle set-up, the header list, the transfer
// itself (woken by the Context), and the classification of its failure.
// Transport::RoundTrip runs these steps in order on a pooled handle; another
// loop on libcurl's multi interface can run them the same way. Nothing here
// is part of the package's interface.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/curl_handles.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"

namespace wendrel::httpclient::detail {

// Per-request state reached from libcurl's callbacks. Lives as long as one
// transfer; DetachRequest drops the handle's pointers to it afterwards.
struct Transfer {
  const TransportOptions* opts = nullptr;
  // Open sockets of the handle's connections: counted up here when one opens
  // (down by the close-socket callback set up with the handle).
  int* sockets = nullptr;
  size_t maxBody = 0;
  bool readExcess = false;
  bool discard = false;
  Response resp;
  bool headersDone = false;  // a final (non-1xx) status line and its headers arrived
  bool inHeaders = false;
  int pendingStatus = 0;
  Headers pendingHeaders;
  base::Error refusal;  // first dial refusal
  std::string refusedAddr;
  std::string lastDialAddr;
  std::string urlZone;  // "%zone" of the URL's IPv6 literal host, if any
  long osErrno = 0;  // errno of the last failed connect, read after the transfer
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A URL parsed once: libcurl's URL handle, handed to libcurl as it is, and
// the parts that the checks, the pool key and the error texts need.
struct ParsedURL {
  std::string text;  // the URL as given; "" while none is held
  URLPtr handle;
  URLParts parts;
  std::string scheme;  // lower case
};

// A request as checked: the method ("GET" when empty), its parsed URL and
// whether a body is sent.
struct CheckedRequest {
  std::string method;
  // The URL held by the request's handle (see Handle::url).
  const ParsedURL* url = nullptr;
  // Whether a body is sent (a POST, PUT or PATCH always sends one).
  bool sendsBody = false;
};

// An easy handle set up once for a Transport (SetUpHandle) and the
// per-request options last set on it, so that a request sets only what is
// its own and changes a sticky option only when it differs.
struct Handle {
  // The last URL parsed for a request on this handle: a request that
  // repeats it (a poll, a claim, a heartbeat) parses nothing. Declared
  // before `easy`, which goes first.
  ParsedURL url;
  EasyPtr easy;
  bool gzip = false;                 // CURLOPT_ACCEPT_ENCODING is "gzip"
  std::optional<std::string> proxy;  // CURLOPT_PROXY as last set
};

// What libcurl would not refuse by itself: a URL that does not parse, a
// scheme other than http and https, a missing host, a method or header
// field that would break the request's framing. The URL is parsed into
// `parsed` unless `parsed` holds it already.
base::Result<CheckedRequest> CheckRequest(const Request& req, ParsedURL& parsed);

// The pool key of a request: where its connection goes, read from the URL's
// text (scheme and authority, lower case) and the proxy. Two spellings of
// one origin may get two keys; libcurl still reuses a connection only for
// the origin it was opened to.
std::string OriginKey(std::string_view url, std::string_view proxy);

// A new easy handle, not yet set up.
Handle NewHandle();

// Once per handle: every option that is the same for each request of a
// Transport (callbacks, protocols, TLS, limits, share, connect-to list).
// `connectTo` (may be null) and `share` outlive the handle; `sockets` is
// the counter that the close-socket callback counts down, and outlives every
// connection opened on the handle.
void SetUpHandle(CURL* e, const TransportOptions& o, CURLSH* share, curl_slist* connectTo, int* sockets);

// Whether `req` asks libcurl for a compressed answer (and has it decoded):
// as Go's transport does, unless the Transport turns compression off, the
// caller set Accept-Encoding or Range itself, the method is HEAD, or the
// body is thrown away unread.
bool WantsCompression(const TransportOptions& o, const Request& req, const CheckedRequest& c);

// Per request, on a handle set up by SetUpHandle: the URL (the parsed
// handle in `c`, which must outlive the transfer), method, body, header
// list, request time limit, proxy and compression, and the callbacks' state
// `t`. `req`, `c`, `headers` and `t` must outlive the transfer.
void SetUpRequest(Handle& h, const TransportOptions& o, const Request& req, const CheckedRequest& c,
                  const std::string& proxy, curl_slist* headers, int* sockets, Transfer& t);

// After a transfer: drops the handle's pointers to the request's state, so
// a handle kept for the next request points at nothing that is gone. The
// options set once stay as they are.
void DetachRequest(CURL* e);

// The header list sent for `req`: the caller's headers, minus those libcurl
// would add and Go's client does not send (Accept, a form Content-Type,
// Expect: 100-continue); Host, Content-Length and Transfer-Encoding are left
// to libcurl.
SlistPtr HeaderList(const Request& req, bool sendsBody);

// How a transfer ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool ctxEnded = false;  // the Context ended first; `code` is meaningless
  // The socket of the connection the transfer used, when libcurl kept it
  // open for reuse; CURL_SOCKET_BAD otherwise.
  curl_socket_t socket = CURL_SOCKET_BAD;
};

// Runs the transfer of `e` on `multi` until it finishes or `ctx` ends; the
// Context's end wakes the wait at once. `e` is removed from `multi` before
// this returns.
base::Result<Outcome> Perform(const base::Context& ctx, CURLM* multi, CURL* e);

// The error of a transfer that ended with `code` before or while the answer
// came: a TransportError whose kind says what failed.
base::Error ClassifyFailure(CURLcode code, const Transfer& t, const CheckedRequest& c, const std::string& url);

// The answer of a finished transfer on `e` (still holding its info), or its
// failure: a failure after the headers arrived is the answer's body_error.
base::Result<Response> Conclude(const base::Context& ctx, const Outcome& outcome, CURL* e, Transfer& t,
                                const CheckedRequest& c, const std::string& url);

}  // namespace wendrel::httpclient::detail
