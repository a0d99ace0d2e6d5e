// URL splitting and query reading for the cloud signers.
#include "cloud/internal.h"

#include "base/strings.h"

namespace wendrel::cloud::detail {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<URLParts> SplitURL(std::string_view url) {
  URLParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::New("url: not an absolute URL");
  p.scheme = base::AsciiLower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return base::New("url: the scheme must be http or https");
  std::string_view rest = url.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  auto end = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, end));
  if (p.authority.empty()) return base::New("url: the URL has no host");
  if (p.authority.find('@') != std::string::npos) return base::New("url: user information is not allowed");
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  p.host_header = p.authority;
  std::string_view defPort = p.scheme == "https" ? ":443" : ":80";
  auto close = p.host_header.rfind(']');
  auto colon = p.host_header.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
      std::string_view(p.host_header).substr(colon) == defPort)
    p.host_header.resize(colon);
  return p;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return base::New("url: invalid escape in query");
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return base::New("url: invalid escape in query");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto k = Unescape(piece.substr(0, eq), true);
    if (!k) return k.error();
    std::string v;
    if (eq != std::string_view::npos) {
      auto dv = Unescape(piece.substr(eq + 1), true);
      if (!dv) return dv.error();
      v = std::move(*dv);
    }
    out.emplace_back(std::move(*k), std::move(v));
  }
  return out;
}

std::string EscapeStrict(std::string_view s, bool keep_slash) {
  if (!keep_slash) return base::PercentEncode(s, base::IsURLUnreserved);
  return base::PercentEncode(s, [](unsigned char c) { return c == '/' || base::IsURLUnreserved(c); });
}

}  // namespace wendrel::cloud::detail
