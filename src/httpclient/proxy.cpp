// Go's proxy selection (golang.org/x/net/http/httpproxy) over libcurl: the
// proxy is chosen here for every request and set explicitly, so libcurl's
// own reading of the environment (which ignores upper-case HTTP_PROXY and
// matches NO_PROXY differently) never applies.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/hostport.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"

namespace wendrel::httpclient {
namespace {

// The first non-empty value among the names (Go's getEnvAny).
std::string getEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return "";
}

// Go's parseProxy: a value without scheme or host is taken as http://value.
std::string parseProxy(const std::string& p) {
  if (p.empty()) return "";
  auto u = detail::ParseURL(p);
  if (!u || u->scheme.empty() || u->host.empty()) {
    auto u2 = detail::ParseURL("http://" + p);
    if (!u2) return "";
    return "http://" + p;
  }
  return p;
}

struct matcher {
  enum Kind { All, IP, CIDR, Domain } kind;
  detail::IPAddr ip;
  int bits = 0;
  std::string host;  // Domain: ".example.com"
  std::string port;
  bool matchHost = false;
};

// The caller keeps bits within the address size, 0 to 32 for a 4-byte address. With 20 bits, full
// is 2 and rem is 4, so two whole bytes are compared and then the third under the mask 0xf0.
bool cidrContains(const detail::IPAddr& net, int bits, const detail::IPAddr& ip) {
  if (net.len != ip.len) return false;
  int full = bits / 8, rem = bits % 8;
  if (std::memcmp(net.b, ip.b, full) != 0) return false;
  // This return also keeps the masked compare from reading b[full] when the prefix covers the
  // whole address and no byte is left.
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (net.b[full] & mask) == (ip.b[full] & mask);
}

struct proxyRule {
  std::string http, https;
  std::vector<matcher> ipm, domm;
  bool all = false;

  explicit proxyRule(const ProxyConfig& c) {
    // CGI hands a client's Proxy header to the process as HTTP_PROXY, so under CGI the http proxy
    // is ignored. The https value cannot come from a header that way and stays in use.
    http = c.cgi ? "" : parseProxy(c.http_proxy);
    https = parseProxy(c.https_proxy);
    std::string np = c.no_proxy;
    if (np == "*") {
      all = true;
      return;
    }
    size_t start = 0;
    while (start <= np.size()) {
      size_t comma = np.find(',', start);
      if (comma == std::string::npos) comma = np.size();
      std::string p = base::AsciiLower(base::TrimSpace(std::string_view(np).substr(start, comma - start)));
      // Advancing before the continues below guarantees progress. For the last entry, comma is
      // np.size(), so start passes the end and the loop stops.
      start = comma + 1;
      if (p.empty()) continue;
      if (p == "*") {
        all = true;
        return;
      }
      if (auto slash = p.find('/'); slash != std::string::npos) {
        detail::IPAddr a;
        std::string bitsText = p.substr(slash + 1);
        // Digits only and at most three of them keep std::stoi from throwing. An entry that fails
        // here, or whose prefix is longer than its address, falls through to the host handling
        // below.
        if (detail::ParseIP(p.substr(0, slash), a) && !bitsText.empty() &&
            bitsText.find_first_not_of("0123456789") == std::string::npos && bitsText.size() <= 3) {
          int bits = std::stoi(bitsText);
          if (bits <= a.len * 8) {
            ipm.push_back(matcher{matcher::CIDR, a, bits, "", "", false});
            continue;
          }
        }
      }
      std::string phost, pport;
      if (!base::SplitHostPort(p, &phost, &pport)) {
        if (phost.empty()) continue;
      } else {
        // Here the whole entry becomes the host, and the empty port makes it match every port.
        phost = p;
        pport.clear();
      }
      if (detail::IPAddr a; detail::ParseIP(phost, a)) {
        ipm.push_back(matcher{matcher::IP, a, 0, "", pport, false});
        continue;
      }
      if (phost.empty()) continue;
      // Both spellings are stored with a leading dot. "*.example.com" and ".example.com" match
      // subdomains only, while "example.com" also sets matchHost and so matches itself too.
      if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
      bool matchHost = false;
      if (phost[0] != '.') {
        matchHost = true;
        phost = "." + phost;
      }
      domm.push_back(matcher{matcher::Domain, {}, 0, phost, pport, matchHost});
    }
  }

  // Go's useProxy over "host:port".
  bool useProxy(const std::string& hostIn, const std::string& port) const {
    if (hostIn == "localhost") return false;
    detail::IPAddr ip;
    bool isIP = detail::ParseIP(hostIn, ip);
    // The loopback tests come before every rule, so local targets are reached directly whatever
    // the configuration says.
    if (isIP && ip.IsLoopback()) return false;
    if (all) return false;
    std::string host = base::AsciiLower(base::TrimSpace(hostIn));
    if (isIP) {
      for (const auto& m : ipm) {
        if (m.kind == matcher::CIDR && cidrContains(m.ip, m.bits, ip)) return false;
        if (m.kind == matcher::IP && m.ip == ip && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& m : domm) {
      // The size test keeps the unsigned subtraction from wrapping. For ".example.com" (12
      // characters), "api.example.com" is compared from offset 3 and matches, whereas
      // "badexample.com" fails on the dot.
      bool suffix = host.size() >= m.host.size() &&
                    host.compare(host.size() - m.host.size(), m.host.size(), m.host) == 0;
      if (suffix || (m.matchHost && host == m.host.substr(1)))
        if (m.port.empty() || m.port == port) return false;
    }
    return true;
  }

  std::string forURL(std::string_view url) const {
    // Without a proxy for the URL's scheme there is nothing to decide: the
    // URL is not parsed (the common case of no proxy at all costs nothing).
    std::string_view written = url.substr(0, url.find(':'));
    if (base::EqualFoldAscii(written, "https") ? https.empty()
                                               : !base::EqualFoldAscii(written, "http") || http.empty())
      return "";
    auto u = detail::ParseURL(url);
    if (!u) return "";
    std::string scheme = base::AsciiLower(u->scheme);
    const std::string* proxy = nullptr;
    if (scheme == "https")
      proxy = &https;
    else if (scheme == "http")
      proxy = &http;
    if (!proxy || proxy->empty()) return "";
    std::string port = u->port.empty() ? (scheme == "https" ? "443" : "80") : u->port;
    if (!useProxy(base::AsciiLower(u->host), port)) return "";
    return *proxy;
  }
};

}  // namespace

// The rules are parsed once, and copies of the returned function share them through the pointer.
// The rule is const and a lookup changes nothing in it, so concurrent calls need no lock.
ProxyFunc ProxyFromConfig(ProxyConfig cfg) {
  auto rule = std::make_shared<const proxyRule>(cfg);
  return [rule](std::string_view url) { return rule->forURL(url); };
}

// The environment is read here, once; later changes to it do not reach the returned function.
ProxyFunc ProxyFromEnvironment() {
  ProxyConfig c;
  c.http_proxy = getEnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = getEnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = getEnvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  c.cgi = rm && *rm;
  return ProxyFromConfig(std::move(c));
}

}  // namespace wendrel::httpclient
