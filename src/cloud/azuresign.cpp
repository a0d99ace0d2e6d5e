// Azure Storage Shared Key and service SAS signing.
#include "cloud/azuresign.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "cloud/crypto.h"
#include "cloud/urlparts.h"

namespace wendrel::cloud {
namespace {

// A default-constructed time point, which is the epoch, stands for "not given", so the epoch
// itself can't be asked for as a signing time.
std::chrono::system_clock::time_point orNow(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : t;
}

std::string formatTime(std::chrono::system_clock::time_point t, const char* fmt) {
  // Works in whole seconds and in UTC: the "GMT" and "Z" in the callers' formats are literal text,
  // so local time here would make the stamp wrong. The longest format used gives 29 characters,
  // well within the buffer.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A header value with its runs of blanks, tabs and line breaks as one blank.
std::string collapse(std::string_view v) { return base::CollapseSpace(v, " \t\r\n"); }

// The HMAC runs over the decoded key bytes, not their base64 text; its 32 bytes become 44 base64
// characters.
std::string signB64(const AzureSharedKey& cred, const std::string& toSign) {
  return base::Base64Encode(HmacSha256(cred.key, toSign));
}

}  // namespace

base::Result<AzureSharedKey> NewAzureSharedKey(std::string_view account, std::string_view base64_key) {
  auto key = base::Base64Decode(base64_key);
  if (!key) return base::Errorf("decode account key: {}", key.error());
  return AzureSharedKey{std::string(account), std::move(*key)};
}

base::Error SignSharedKey(httpclient::Request& req, const AzureSharedKey& cred,
                          std::chrono::system_clock::time_point now) {
  // Both parses come before the first SetHeader, so a URL that is refused leaves the request's
  // headers as they were.
  auto parts = detail::SplitURL(req.url);
  if (!parts) return base::Errorf("shared key: {}", parts.error());
  auto query = detail::ParseQuery(parts->query);
  if (!query) return base::New("shared key: the URL's query has an invalid escape");
  // The date and version must be in place before the x-ms-* headers are gathered below, since both
  // are part of what is signed.
  httpclient::SetHeader(req.headers, "x-ms-date", formatTime(orNow(now), "%a, %d %b %Y %H:%M:%S GMT"));
  if (!httpclient::HasHeader(req.headers, "x-ms-version"))
    httpclient::SetHeader(req.headers, "x-ms-version", std::string(kAzureStorageVersion));

  auto h = [&](std::string_view name) { return httpclient::GetHeader(req.headers, name); };
  std::string length = req.body.empty() ? "" : std::to_string(req.body.size());
  // The order is fixed and a header the request lacks still takes its line, left empty; dropping
  // one would shift the rest and change the signature.
  std::string toSign = req.method + "\n" + h("Content-Encoding") + "\n" + h("Content-Language") + "\n" + length +
                       "\n" + h("Content-MD5") + "\n" + h("Content-Type") + "\n" + h("Date") + "\n" +
                       h("If-Modified-Since") + "\n" + h("If-Match") + "\n" + h("If-None-Match") + "\n" +
                       h("If-Unmodified-Since") + "\n" + h("Range") + "\n";
  // The map sorts by lower-cased name. Names that differ only in case share one entry, their
  // values joined by commas in the order the request holds them.
  std::map<std::string, std::string> ms;
  for (auto& [name, value] : req.headers) {
    std::string n = base::AsciiLower(name);
    if (n.rfind("x-ms-", 0) != 0) continue;
    auto [it, fresh] = ms.emplace(n, collapse(value));
    if (!fresh) it->second += "," + collapse(value);
  }
  for (auto& [n, v] : ms) toSign += n + ":" + v + "\n";
  // The path goes in still escaped, as sent. For account "acct", an empty path signs as "/acct/"
  // and "/c1/a%20b" as "/acct/c1/a%20b".
  toSign += "/" + cred.account + (parts->path.empty() ? "/" : parts->path);
  // Parameters are grouped by lower-cased name and signed decoded: "?b=x%2Fy&a=2&A=1" adds
  // "\na:1,2" and then "\nb:x/y".
  std::map<std::string, std::vector<std::string>> params;
  for (auto& [k, v] : *query) params[base::AsciiLower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    toSign += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); i++) toSign += (i ? "," : "") + vs[i];
  }
  httpclient::SetHeader(req.headers, "Authorization", "SharedKey " + cred.account + ":" + signB64(cred, toSign));
  return {};
}

base::Result<std::string> SignBlobSAS(const AzureSharedKey& cred, const BlobSASOptions& o) {
  if (o.container.empty() || o.blob.empty()) return base::New("blob sas: a container and a blob name are required");
  if (o.expiry == std::chrono::system_clock::time_point{}) return base::New("blob sas: an expiry time is required");
  const char* iso = "%Y-%m-%dT%H:%M:%SZ";
  // Without a start time the string to sign keeps an empty line for it, while the token leaves out
  // "st" altogether.
  std::string st = o.start == std::chrono::system_clock::time_point{} ? "" : formatTime(o.start, iso);
  std::string se = formatTime(o.expiry, iso);
  // The blob name is signed unescaped and isn't repeated in the token, so the caller must build a
  // URL that names this same blob.
  std::string resource = "/blob/" + cred.account + "/" + o.container + "/" + o.blob;
  // Version 2020-12-06 and later: identifier, IP, protocol, version,
  // resource, snapshot time, encryption scope, then the five response
  // header overrides.
  std::string toSign = o.permissions + "\n" + st + "\n" + se + "\n" + resource + "\n" + "\n" + "\n" + o.protocol +
                       "\n" + o.version + "\n" + "b" + "\n" + "\n" + "\n" + "\n" + "\n" + "\n" + "\n";
  std::string sig = signB64(cred, toSign);
  // Values are escaped only here, after signing. The signature needs it too, as base64 can hold
  // '+', '/' and '='.
  auto q = [](std::string_view v) { return detail::EscapeStrict(v); };
  std::string out = "sv=" + q(o.version);
  if (!o.protocol.empty()) out += "&spr=" + q(o.protocol);
  if (!st.empty()) out += "&st=" + q(st);
  out += "&se=" + q(se) + "&sr=b&sp=" + q(o.permissions) + "&sig=" + q(sig);
  return out;
}

}  // namespace wendrel::cloud
