// The few cryptographic primitives the cloud protocols share: SHA-256,
// HMAC-SHA-256 and RSA-SHA256 (PKCS #1 v1.5) signing with a PEM private
// key, as Google's service-account assertions and V2 signed URLs need it.
// All on OpenSSL 3.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hmac.h"
#include "base/openssl_handles.h"

namespace wendrel::cloud {

// The raw 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// The lower-case hex form of SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);
// The raw 32-byte HMAC-SHA-256 of `data` under `key` (base's one).
using base::HmacSha256;

// An RSA private key read from PEM (PKCS #8 "PRIVATE KEY" or PKCS #1
// "RSA PRIVATE KEY"); immutable and safe to share between threads.
class RSAKey {
 public:
  // Reads the key. Errors never quote the PEM text.
  static base::Result<std::shared_ptr<const RSAKey>> FromPEM(std::string_view pem);
  ~RSAKey();
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  // The RSASSA-PKCS1-v1_5 signature with SHA-256 of `data` (raw bytes).
  base::Result<std::string> SignSHA256(std::string_view data) const;

 private:
  explicit RSAKey(EVP_PKEY* k) : key_(k) {}
  base::EVPPKeyPtr key_;
};

}  // namespace wendrel::cloud
