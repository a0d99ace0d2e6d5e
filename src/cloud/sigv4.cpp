// Signature Version 4 signing and presigning.
#include "cloud/sigv4.h"

#include <time.h>

#include <algorithm>
#include <map>

#include "base/hex.h"
#include "base/strings.h"
#include "cloud/crypto.h"
#include "cloud/urlparts.h"

namespace wendrel::cloud {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Stamp {
  std::string date;      // 20261218
  std::string datetime;  // 20261218T033000Z
};

Stamp stampOf(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return {std::string(buf, 8), std::string(buf)};
}

// RFC 3986 dot-segment removal with empty segments dropped, keeping a
// leading and a trailing slash.
std::string normalizePath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s = path.front() == '/' ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) s += '/';
    s += out[k];
  }
  if (path.back() == '/' && !out.empty()) s += '/';
  return s;
}

std::string canonicalURI(std::string_view path, bool s3) {
  if (s3) return path.empty() ? "/" : std::string(path);
  return detail::EscapeStrict(normalizePath(path), true);
}

// The canonical query: pairs re-encoded strictly and sorted.
base::Result<std::string> canonicalQuery(std::string_view raw,
                                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto pairs = detail::ParseQuery(raw);
  if (!pairs) return base::New("sigv4: the URL's query has an invalid escape");
  std::vector<std::pair<std::string, std::string>> enc;
  for (auto& [k, v] : *pairs) enc.emplace_back(detail::EscapeStrict(k), detail::EscapeStrict(v));
  for (auto& [k, v] : extra) enc.emplace_back(detail::EscapeStrict(k), detail::EscapeStrict(v));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string trimCollapse(std::string_view v) { return base::CollapseSpace(v, " \t"); }

bool unsignedHeader(const std::string& lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id";
}

struct CanonicalHeaders {
  std::string block;   // "name:value\n" lines
  std::string signed_names;
};

CanonicalHeaders canonicalHeaders(const httpclient::Headers& headers, const std::string& host) {
  std::map<std::string, std::string> m;
  m["host"] = host;
  for (auto& [name, value] : headers) {
    std::string n = base::AsciiLower(name);
    if (unsignedHeader(n) || n == "host") continue;
    auto v = trimCollapse(value);
    auto [it, fresh] = m.emplace(n, v);
    if (!fresh) it->second += "," + v;
  }
  CanonicalHeaders c;
  for (auto& [n, v] : m) {
    c.block += n + ":" + v + "\n";
    if (!c.signed_names.empty()) c.signed_names += ';';
    c.signed_names += n;
  }
  return c;
}

std::string scopeOf(const Stamp& st, const SigV4Options& o) {
  return st.date + "/" + o.region + "/" + o.service + "/aws4_request";
}

std::string signature(const AWSCredentials& creds, const SigV4Options& o, const Stamp& st,
                      const std::string& canonicalRequest) {
  std::string toSign = std::string(kAlgorithm) + "\n" + st.datetime + "\n" + scopeOf(st, o) + "\n" +
                       Sha256Hex(canonicalRequest);
  std::string k = HmacSha256("AWS4" + creds.secret_access_key, st.date);
  k = HmacSha256(k, o.region);
  k = HmacSha256(k, o.service);
  k = HmacSha256(k, "aws4_request");
  return base::HexEncode(HmacSha256(k, toSign));
}

std::string withQuery(const detail::URLParts& p, const std::string& query) {
  std::string url = p.scheme + "://" + p.authority + p.path;
  if (!query.empty()) url += "?" + query;
  return url;
}

}  // namespace

base::Error SignRequest(httpclient::Request& req, const AWSCredentials& creds, const SigV4Options& opts) {
  auto parts = detail::SplitURL(req.url);
  if (!parts) return base::Errorf("sigv4: {}", parts.error());
  auto query = canonicalQuery(parts->query);
  if (!query) return query.error();
  Stamp st = stampOf(opts.time);

  httpclient::DelHeader(req.headers, "Authorization");
  httpclient::SetHeader(req.headers, "X-Amz-Date", st.datetime);
  if (!creds.session_token.empty())
    httpclient::SetHeader(req.headers, "X-Amz-Security-Token", creds.session_token);
  else
    httpclient::DelHeader(req.headers, "X-Amz-Security-Token");
  std::string payloadHash = Sha256Hex(req.body);
  if (opts.s3) httpclient::SetHeader(req.headers, "x-amz-content-sha256", payloadHash);

  auto ch = canonicalHeaders(req.headers, parts->host_header);
  std::string cr = req.method + "\n" + canonicalURI(parts->path, opts.s3) + "\n" + *query + "\n" + ch.block +
                   "\n" + ch.signed_names + "\n" + payloadHash;
  std::string sig = signature(creds, opts, st, cr);
  req.url = withQuery(*parts, *query);
  httpclient::SetHeader(req.headers, "Authorization",
                        std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" + scopeOf(st, opts) +
                            ", SignedHeaders=" + ch.signed_names + ", Signature=" + sig);
  return {};
}

base::Result<std::string> PresignURL(std::string_view method, std::string_view url, const AWSCredentials& creds,
                                     const SigV4Options& opts, std::chrono::seconds expires) {
  if (expires < std::chrono::seconds(1) || expires > std::chrono::hours(24 * 7))
    return base::New("sigv4: a presigned URL must expire within 1 second to 7 days");
  auto parts = detail::SplitURL(url);
  if (!parts) return base::Errorf("sigv4: {}", parts.error());
  Stamp st = stampOf(opts.time);
  std::vector<std::pair<std::string, std::string>> extra = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", creds.access_key_id + "/" + scopeOf(st, opts)},
      {"X-Amz-Date", st.datetime},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (!creds.session_token.empty()) extra.emplace_back("X-Amz-Security-Token", creds.session_token);
  auto query = canonicalQuery(parts->query, std::move(extra));
  if (!query) return query.error();
  std::string cr = std::string(method) + "\n" + canonicalURI(parts->path, opts.s3) + "\n" + *query + "\nhost:" +
                   parts->host_header + "\n\nhost\n" +
                   std::string(opts.s3 ? kUnsignedPayload : kEmptyPayloadHash);
  return withQuery(*parts, *query + "&X-Amz-Signature=" + signature(creds, opts, st, cr));
}

}  // namespace wendrel::cloud
