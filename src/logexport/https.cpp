/*
 * Builds the sender for a tenant's own endpoint out of two functions: one turns events into the
 * body, the other derives headers from that finished body. The signature therefore covers the
 * compressed bytes when there are any.
 */
#include "logexport/https.h"

#include <chrono>

#include "base/hex.h"
#include "base/hmac.h"
#include "base/json.h"
#include "logexport/gzip.h"
#include "logexport/httpsender.h"

namespace wendrel::logexport {

base::Result<std::string> formatNDJSON(std::span<const Event> events) {
  std::string out;
  // Only a starting size: 100 events reserve 32,000 bytes, and longer ones make the string grow.
  out.reserve(events.size() * 320);
  for (const Event& e : events) {
    base::json::Writer w(out, base::json::WriteOptions{.escape_html = false});
    Write(w, e);
    out.push_back('\n');
  }
  return out;
}

base::Result<std::string> encodeNDJSONBody(std::span<const Event> events) {
  auto body = formatNDJSON(events);
  if (!body.ok() || body->size() < kGzipMinBytes) return body;
  auto gz = gzipIfShorter(*body);
  if (!gz.ok()) return gz.error();
  // No value means gzip would not be shorter, so the plain text is sent.
  if (!*gz) return body;
  return std::move(**gz);
}

std::string signBody(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  const std::string t = std::to_string(unixSeconds);
  // HMAC over "t.body" without joining the two into one copy of the body.
  base::HmacSha256Stream mac(secret);
  mac.Update(t);
  mac.Update(".");
  mac.Update(body);
  return "t=" + t + ",v1=" + base::HexEncode(mac.Final());
}

base::Result<std::unique_ptr<Sender>> newHTTPSSender(std::string_view type, const Settings& values,
                                                     const Settings& secrets, const Options& opts) {
  const std::string endpoint = setting(values, "endpoint");
  if (endpoint.empty()) return base::New("log export: the https destination has no endpoint");
  auto s = std::make_unique<httpSender>(opts);
  s->name = "the endpoint";
  s->url = endpoint;
  s->contentType = "application/x-ndjson";
  s->headers = parseHeaderLines(setting(values, "headers"));
  s->format = encodeNDJSONBody;
  // The secret is captured by value, so the function does not depend on the settings still
  // existing.
  s->sign = [secret = setting(secrets, "signing_secret")](const std::string& body) {
    HeaderMap h;
    // Only the body is passed in, so compression is recognised by gzip's two leading bytes. Plain
    // NDJSON starts with "{" and cannot match. The casts matter where char is signed, as 0x8b
    // would compare as negative.
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b)
      h["Content-Encoding"] = "gzip";
    if (!secret.empty()) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      h["X-PLV-Signature"] = signBody(secret, now.count(), body);
    }
    return h;
  };
  s->redact = newRedactor(type, values, secrets);
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
