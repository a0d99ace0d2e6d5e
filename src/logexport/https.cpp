#include "logexport/https.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <chrono>

#include "base/hex.h"
#include "base/json.h"
#include "logexport/gzip.h"
#include "logexport/httpsender.h"

namespace wendrel::logexport {

base::Result<std::string> formatNDJSON(std::span<const Event> events) {
  std::string out;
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
  if (!*gz) return body;
  return std::move(**gz);
}

std::string signBody(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  const std::string t = std::to_string(unixSeconds);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // HMAC over "t.body" without joining the two into one copy of the body.
  EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = alg ? EVP_MAC_CTX_new(alg) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t outLen = 0;
  bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(t.data()), t.size()) &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("."), 1) &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) &&
            EVP_MAC_final(ctx, mac, &outLen, sizeof mac);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(alg);
  if (!ok) throw std::runtime_error("openssl: HMAC-SHA256 failed");
  macLen = static_cast<unsigned int>(outLen);
  return "t=" + t + ",v1=" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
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
  s->sign = [secret = setting(secrets, "signing_secret")](const std::string& body) {
    HeaderMap h;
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
