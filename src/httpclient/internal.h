// Helpers shared by the files of this package (not part of its interface).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/curl_handles.h"
#include "httpclient/httpclient.h"

namespace wendrel::httpclient::detail {

// Sets up libcurl once for the process (before any handle is made).
void CurlGlobalInit();

// Go's urlErrorOp of a method: "Get", "Post", "Put"...
std::string OpName(std::string_view method);

// A transport failure: Go's url.Error text over the redacted URL, with the
// TransportError payload of its URL-free parts. `detailText` must never hold
// a URL (the request's, or a redirect target).
base::Error URLError(std::string_view method, std::string_view url, ErrorKind kind, int code,
                     const std::string& detailText, base::Error cause = {});

// The cause given to the deadline of a Client's overall limit.
const base::Error& ClientTimeoutCause();

// The error for a Context that ended during a request.
base::Error ContextError(const base::Context& ctx, std::string_view method, std::string_view url,
                         bool awaitingHeaders);

// The parts of an absolute URL, as libcurl's URL parser splits them.
struct URLParts {
  std::string scheme;    // as written (case kept)
  std::string host;      // without brackets for IPv6
  std::string port;      // "" when not given
  std::string userinfo;  // "user:pass" or "user", "" when absent
};

// Parses an absolute URL with any scheme; nullopt when it is not one.
std::optional<URLParts> ParseURL(std::string_view url);

// Parses an absolute URL with any scheme into libcurl's URL handle, which a
// transfer is given as it is (so the URL is parsed once per request), and
// fills the scheme, host and port of `out` (not its user information).
// Null when it is not one.
URLPtr ParseURLHandle(std::string_view url, URLParts& out);

// Resolves `ref` (a Location header) against `base`; nullopt on failure.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref);

// `url` with the password of its user information replaced by "***", as Go's
// HTTP client names a URL in its error texts (not url.URL.Redacted, which
// writes "xxxxx").
std::string RedactURL(std::string_view url);

struct IPAddr {
  uint8_t b[16] = {};
  int len = 0;  // 4 or 16; 0 when empty
  bool operator==(const IPAddr& o) const { return len == o.len && std::memcmp(b, o.b, len) == 0; }
  bool IsLoopback() const;
};

// Parses an IPv4 or IPv6 literal (IPv4-mapped IPv6 becomes IPv4, as Go's
// net.IP comparisons treat it).
bool ParseIP(std::string_view s, IPAddr& out);

}  // namespace wendrel::httpclient::detail
