// Transport failures: their kinds, Go's url.Error texts, and the reading of
// a failed libcurl transfer.
#include <cerrno>

#include "base/errno_text.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"
#include "httpclient/transfer.h"

namespace wendrel::httpclient {

ErrorKind KindOf(const base::Error& err) {
  if (auto* t = base::As<TransportError>(err)) return t->kind;
  return ErrorKind::Other;
}

bool IsTimeout(const base::Error& err) { return KindOf(err) == ErrorKind::Timeout; }

// Rebuilds the text URLError made, with shown in place of the redacted URL, from the op and detail
// kept in the error. An error that holds no TransportError gives an empty string.
std::string DescribeWithURL(const base::Error& err, std::string_view shown) {
  auto* t = base::As<TransportError>(err);
  if (!t) return "";
  return t->op + " " + base::Quote(shown) + ": " + t->detail;
}

namespace detail {

// Turns a method into Go's form, "POST" into "Post". An empty one means GET, and returning early
// for it keeps s[0] below on a real character.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = base::AsciiLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Makes the typed error that ContextError and ClassifyFailure return. The URL goes into the text
// redacted and is not stored; op and detailText are, so that DescribeWithURL can build the text
// again.
base::Error URLError(std::string_view method, std::string_view url, ErrorKind kind, int code,
                     const std::string& detailText, base::Error cause) {
  std::string op = OpName(method);
  std::string text = op + " " + base::Quote(RedactURL(url)) + ": " + detailText;
  return base::Typed(TransportError{kind, code, std::move(op), detailText}, std::move(text), std::move(cause));
}

// One object for the whole process, so the cause handed to WithTimeout and the one ContextError
// looks for are the same.
const base::Error& ClientTimeoutCause() {
  static const base::Error e = base::New("Client.Timeout exceeded");
  return e;
}

base::Error ContextError(const base::Context& ctx, std::string_view method, std::string_view url,
                         bool awaitingHeaders) {
  base::Error err = ctx.Err();
  // The client's limit and a caller's deadline both end the Context; the cause tells them apart,
  // and only the first names Client.Timeout in its text.
  if (base::Is(ctx.Cause(), ClientTimeoutCause())) {
    std::string text = err.message() + (awaitingHeaders ? " (Client.Timeout exceeded while awaiting headers)"
                                                        : " (Client.Timeout or context cancellation while reading body)");
    return URLError(method, url, ErrorKind::Timeout, 0, text, err);
  }
  ErrorKind kind = base::Is(err, base::DeadlineExceeded) ? ErrorKind::Timeout : ErrorKind::Canceled;
  return URLError(method, url, kind, 0, err.message(), err);
}

base::Error ClassifyFailure(CURLcode code, const Transfer& t, const CheckedRequest& c, const std::string& url) {
  // libcurl may leave the buffer empty, and then the general text for the code is used.
  std::string detailText = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  ErrorKind kind = ErrorKind::Other;
  base::Error cause;
  std::string text;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = ErrorKind::DNS;
      text = "dial tcp: lookup " + c.url->parts.host + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::DNS;
      text = "proxyconnect tcp: dial tcp: lookup: no such host";
      break;
    case CURLE_COULDNT_CONNECT:
      // libcurl reports a socket refused by the dial check as a plain connect failure, so the
      // recorded refusal is what tells the two apart.
      if (t.refusal) {
        kind = ErrorKind::AddressRefused;
        cause = t.refusal;
        text = "dial tcp " + t.refusedAddr + ": " + t.refusal.message();
      } else {
        // With no errno from libcurl the failure is read as ECONNREFUSED; an errno such as
        // ETIMEDOUT gives DialFailed and its own text.
        int err = t.osErrno ? static_cast<int>(t.osErrno) : ECONNREFUSED;
        kind = err == ECONNREFUSED ? ErrorKind::ConnectionRefused : ErrorKind::DialFailed;
        text = "dial tcp" + (t.lastDialAddr.empty() ? std::string() : " " + t.lastDialAddr) +
               ": connect: " + base::ErrnoText(err);
      }
      break;
    // Comes from libcurl's own limits; a Context that ended is handled by Conclude through
    // ContextError instead.
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      text = t.headersDone ? "request time limit exceeded while reading body"
                           : "request time limit exceeded while awaiting headers";
      break;
    // Certificate trust gets its own kind, apart from the handshake and setup failures in the next
    // group.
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
    // The peer closed without sending a byte, while CURLE_PARTIAL_FILE below means it closed
    // before the announced length was reached.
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
    case CURLE_WEIRD_SERVER_REPLY:
      // The scheme was checked before libcurl saw the request, so from
      // libcurl this code means the answer did not begin with an HTTP status
      // line (libcurl refuses it as HTTP/0.9): bytes that are not an answer,
      // such as a body a peer sent where its status allowed none. Go calls
      // it a malformed answer; the bytes themselves are not quoted. The
      // connection did not fail, the peer did: no kind of its own.
      kind = ErrorKind::Other;
      text = "malformed HTTP response";
      break;
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::BadRequest;
      text = "invalid URL: " + detailText;
      break;
    // Codes not listed keep kind Other, with libcurl's text as it is.
    default:
      text = detailText;
      break;
  }
  return URLError(c.method, url, kind, static_cast<int>(code), text, cause);
}

}  // namespace detail
}  // namespace wendrel::httpclient
