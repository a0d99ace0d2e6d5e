// URL splitting and query reading for the cloud signers.
#include "cloud/urlparts.h"

#include "base/strings.h"
#include "base/url.h"

namespace wendrel::cloud::detail {

base::Result<URLParts> SplitURL(std::string_view url) {
  auto u = base::URL::Parse(url);
  if (!u) return base::New("url: not a valid URL");
  URLParts p;
  p.scheme = u->Scheme;
  if (p.scheme != "http" && p.scheme != "https") return base::New("url: the scheme must be http or https");
  if (u->User) return base::New("url: user information is not allowed");
  if (u->Host.empty()) return base::New("url: the URL has no host");
  p.authority = u->Host;
  p.path = u->EscapedPath();
  p.query = u->RawQuery;
  // An HTTP client leaves a default port out of the Host header.
  std::string port = u->Port();
  bool defaultPort = (p.scheme == "https" && port == "443") || (p.scheme == "http" && port == "80");
  // The subtraction drops the port digits and the colon before them: "example.com:443" is 15
  // characters, so 15 - 3 - 1 keeps the 11 of "example.com". It cannot underflow, since a default
  // port is never empty here.
  p.host_header = defaultPort ? p.authority.substr(0, p.authority.size() - port.size() - 1) : p.authority;
  return p;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece must empty the view explicitly: npos + 1 wraps to 0, so substr would return
    // the same text and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
    // value. Only the first '=' separates: "a=b=c" gives "a" and "b=c".
    auto k = base::QueryUnescape(piece.substr(0, eq));
    if (!k) return k.error();
    std::string v;
    if (eq != std::string_view::npos) {
      auto dv = base::QueryUnescape(piece.substr(eq + 1));
      if (!dv) return dv.error();
      v = std::move(*dv);
    }
    out.emplace_back(std::move(*k), std::move(v));
  }
  return out;
}

std::string EscapeStrict(std::string_view s, bool keep_slash) {
  // A path segment needs this form, where "a b/c" becomes "a%20b%2Fc"; with keep_slash it becomes
  // "a%20b/c".
  if (!keep_slash) return base::PercentEncode(s, base::IsURLUnreserved);
  return base::PercentEncode(s, [](unsigned char c) { return c == '/' || base::IsURLUnreserved(c); });
}

}  // namespace wendrel::cloud::detail
