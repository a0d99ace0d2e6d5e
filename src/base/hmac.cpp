#include "base/hmac.h"

#include <openssl/core_names.h>

#include <stdexcept>

namespace wendrel::base {

HmacSha256Stream::HmacSha256Stream(std::string_view key) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
  if (!mac_) throw std::runtime_error("openssl: HMAC unavailable");
  ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // OpenSSL wants a non-null key pointer, also for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx_ || EVP_MAC_init(ctx_.get(), k, key.size(), params) != 1)
    throw std::runtime_error("openssl: HMAC-SHA256 init failed");
}

void HmacSha256Stream::Update(std::string_view data) {
  if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw std::runtime_error("openssl: HMAC-SHA256 update failed");
}

std::string HmacSha256Stream::Final() {
  std::string out(32, '\0');
  size_t n = 0;
  if (EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) != 1 || n != 32)
    throw std::runtime_error("openssl: HMAC-SHA256 final failed");
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  HmacSha256Stream h(key);
  h.Update(data);
  return h.Final();
}

}  // namespace wendrel::base
