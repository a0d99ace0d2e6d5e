// URL, address and escaping helpers.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "httpclient/httpclient.h"
#include "base/strings.h"
#include "base/url.h"
#include "httpclient/curl_handles.h"
#include "httpclient/internal.h"

namespace wendrel::httpclient {
namespace detail {
namespace {

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace

URLPtr ParseURLHandle(std::string_view url, URLParts& out) {
  // libcurl reads a C string: a NUL would cut the URL short and the rest
  // would silently not be sent.
  if (url.find('\0') != std::string_view::npos) return nullptr;
  URLPtr u(curl_url());
  if (!u) throw std::runtime_error("curl: out of memory");
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return nullptr;
  // The scheme as written: libcurl lower-cases it, so take it from the text.
  auto colon = s.find(':');
  out.scheme = colon == std::string::npos ? "" : s.substr(0, colon);
  out.host = getPart(u.get(), CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = getPart(u.get(), CURLUPART_PORT);
  return u;
}

std::optional<URLParts> ParseURL(std::string_view url) {
  URLParts out;
  URLPtr u = ParseURLHandle(url, out);
  if (!u) return std::nullopt;
  std::string user = getPart(u.get(), CURLUPART_USER);
  std::string pass = getPart(u.get(), CURLUPART_PASSWORD);
  out.userinfo = pass.empty() ? user : user + ":" + pass;
  return out;
}

std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  URLPtr u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  std::string out = getPart(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string RedactURL(std::string_view url) {
  // Go's net/http names a request URL with its password as "user:***@".
  return base::RedactURLText(url, "***");
}

bool IPAddr::IsLoopback() const {
  if (len == 4) return b[0] == 127;
  if (len == 16) {
    for (int i = 0; i < 15; i++)
      if (b[i]) return false;
    return b[15] == 1;
  }
  return false;
}

bool ParseIP(std::string_view s, IPAddr& out) {
  std::string t(s);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    std::memcpy(out.b, &a4, 4);
    out.len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&a6, mapped, 12) == 0) {
      std::memcpy(out.b, reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
      out.len = 4;
    } else {
      std::memcpy(out.b, &a6, 16);
      out.len = 16;
    }
    return true;
  }
  return false;
}

}  // namespace detail

namespace {
// The bytes PathSegmentEscape keeps: ASCII letters and digits, '-', '_', '~'
// and the sub-delimiters below; '.' is escaped, so that an escaped segment is
// never "." or "..".
bool unreservedPathSegment(unsigned char c) {
  if (c >= 0x80) return false;
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '~':
      return true;
    // Go's PathEscape leaves these sub-delimiters and ':' '@' alone.
    case '$': case '&': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;  // '.', '/', '?', '%', ' ' and the rest are escaped
  }
}
}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) {
  auto pa = detail::ParseURL(a), pb = detail::ParseURL(b);
  if (!pa || !pb) return false;
  auto port = [](const detail::URLParts& p, const std::string& scheme) {
    if (!p.port.empty()) return p.port;
    if (scheme == "http") return std::string("80");
    if (scheme == "https") return std::string("443");
    return std::string();
  };
  std::string sa = base::AsciiLower(pa->scheme), sb = base::AsciiLower(pb->scheme);
  return sa == sb && base::AsciiLower(pa->host) == base::AsciiLower(pb->host) && port(*pa, sa) == port(*pb, sb);
}

base::Error CheckURL(std::string_view url) {
  // Read as Go's http.NewRequest reads it first (a control byte, NUL
  // included, is refused), then as libcurl will send it.
  if (auto u = base::URL::Parse(url); !u.ok()) {
    // The parser's reason, unless it quotes a piece of the URL.
    std::string reason = u.error().Unwrap().message();
    if (reason.empty() || reason.find('"') != std::string::npos) reason = "invalid URL";
    return base::Typed(TransportError{ErrorKind::BadRequest, 0, "parse", std::move(reason)}, u.error().message(),
                       u.error());
  }
  if (detail::ParseURL(url)) return {};
  // The URL is named with its password hidden, as every error names it.
  return base::Typed(TransportError{ErrorKind::BadRequest, 0, "parse", "invalid URL"},
                     "parse " + base::Quote(base::RedactURLText(url)) + ": invalid URL");
}

std::string PathSegmentEscape(std::string_view s) { return base::PercentEncode(s, unreservedPathSegment); }

std::string QueryEscape(std::string_view s) { return base::PercentEncode(s, base::IsURLUnreserved, true); }

}  // namespace wendrel::httpclient
