// One request on a libcurl easy handle, step by step: the checks libcurl
// would not make, the easy-handle set-up, the header list, the transfer
// itself (woken by the Context), and the classification of its failure.
// Transport::RoundTrip runs these steps in order; nothing here is part of
// the package's interface.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/curl_handles.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"
#include "httpclient/pool.h"

namespace wendrel::httpclient::detail {

// Per-request state reached from libcurl's callbacks. Lives on the stack of
// one round trip; the easy handle is reset before it goes away.
struct Transfer {
  const TransportOptions* opts = nullptr;
  Pool* pool = nullptr;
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
  SlistPtr connectTo;  // CURLOPT_CONNECT_TO list, alive for the transfer
  long osErrno = 0;  // errno of the last failed connect, read after the transfer
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A request as checked: the method ("GET" when empty), its URL's parts and
// the lower-case scheme.
struct CheckedRequest {
  std::string method;
  URLParts parts;
  std::string scheme;
  // Whether a body is sent (a POST, PUT or PATCH always sends one).
  bool sendsBody = false;
};

// What libcurl would not refuse by itself: a URL that does not parse, a
// scheme other than http and https, a missing host, a method or header
// field that would break the request's framing.
base::Result<CheckedRequest> CheckRequest(const Request& req);

// Sets every option of `e` (freshly reset) for `req`: callbacks into `t`,
// TLS, limits, proxy, method and body. The close-socket callback goes to
// `pool`, which outlives the connections opened on it.
void SetUpEasy(CURL* e, const TransportOptions& o, const Request& req, const CheckedRequest& c,
               const std::string& proxy, CURLSH* share, Pool* pool, Transfer& t);

// The header list sent for `req`: the caller's headers, minus those libcurl
// would add and Go's client does not send (Accept, a form Content-Type,
// Expect: 100-continue); Host, Content-Length and Transfer-Encoding are left
// to libcurl.
SlistPtr HeaderList(const Request& req, bool sendsBody);

// How a transfer ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool ctxEnded = false;  // the Context ended first; `code` is meaningless
};

// Runs the transfer of `e` on `multi` until it finishes or `ctx` ends; the
// Context's end wakes the wait at once. `e` is removed from `multi` before
// this returns.
base::Result<Outcome> Perform(const base::Context& ctx, CURLM* multi, CURL* e);

// The error of a transfer that ended with `code` before or while the answer
// came: a TransportError whose kind says what failed.
base::Error ClassifyFailure(CURLcode code, const Transfer& t, const CheckedRequest& c, const std::string& url);

}  // namespace wendrel::httpclient::detail
