// The last step of a request, shared by Transport::RoundTrip and the
// asynchronous loop: the answer as read, or the failure that ended it.
#include "httpclient/transfer.h"

namespace wendrel::httpclient::detail {
namespace {

// HTTP/1.0, 1.1, 2 and 3 as 10, 11, 20 and 30.
int httpVersion(CURL* e) {
  long ver = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
  switch (ver) {
    case CURL_HTTP_VERSION_1_0: return 10;
    case CURL_HTTP_VERSION_2_0: return 20;
    case CURL_HTTP_VERSION_3: return 30;
    default: return 11;
  }
}

}  // namespace

base::Result<Response> Conclude(const base::Context& ctx, const Outcome& outcome, CURL* e, Transfer& t,
                                const CheckedRequest& c, const std::string& url) {
  Response& resp = t.resp;
  if (t.headersDone) {
    resp.http_version = httpVersion(e);
    // The request's URL as the caller gave it (libcurl follows no redirect;
    // reassembling its parsed form would cost more than the rest of the
    // bookkeeping of a request together).
    resp.url = url;
  }
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &t.osErrno);
  base::Error err;
  if (outcome.ctxEnded) {
    err = ContextError(ctx, c.method, url, !t.headersDone);
  } else if (outcome.code == CURLE_OK || (outcome.code == CURLE_WRITE_ERROR && resp.truncated)) {
    if (t.headersDone) return std::move(resp);
    err = URLError(c.method, url, ErrorKind::ConnectionClosed, 0, "malformed HTTP response");
  } else {
    err = ClassifyFailure(outcome.code, t, c, url);
  }
  // A failure after the headers arrived leaves the answer valid: it is the
  // body that failed.
  if (!t.headersDone) return err;
  resp.body_error = std::move(err);
  return std::move(resp);
}

}  // namespace wendrel::httpclient::detail
