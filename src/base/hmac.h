// HMAC-SHA-256 on OpenSSL 3, in one piece or streamed. An OpenSSL failure
// (out of memory, a missing provider) is a library failure: it throws.
#pragma once

#include <string>
#include <string_view>

#include "base/openssl_handles.h"

namespace wendrel::base {

// The raw 32-byte HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// A streamed HMAC-SHA-256: the MAC of everything passed to Update, in order,
// without joining the pieces. One thread; Final once.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(std::string_view key);
  void Update(std::string_view data);
  // The raw 32-byte MAC.
  std::string Final();

 private:
  EVPMACPtr mac_;
  EVPMACCtxPtr ctx_;
};

}  // namespace wendrel::base
