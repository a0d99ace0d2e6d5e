// Owners of OpenSSL handles: one std::unique_ptr type per kind of handle,
// each freeing it with its own OpenSSL function. Every package that holds an
// OpenSSL handle uses these (and links OpenSSL itself); header-only.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace wendrel::base {

namespace openssl_internal {
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
// BIO_free returns int: wrapped so that all deleters share one shape.
inline void bioFree(BIO* b) { BIO_free(b); }
}  // namespace openssl_internal

using BIOPtr = std::unique_ptr<BIO, openssl_internal::Free<BIO, openssl_internal::bioFree>>;
using X509Ptr = std::unique_ptr<X509, openssl_internal::Free<X509, X509_free>>;
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, openssl_internal::Free<EVP_PKEY, EVP_PKEY_free>>;
using EVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, openssl_internal::Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EVPMACPtr = std::unique_ptr<EVP_MAC, openssl_internal::Free<EVP_MAC, EVP_MAC_free>>;
using EVPMACCtxPtr = std::unique_ptr<EVP_MAC_CTX, openssl_internal::Free<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using EVPKDFPtr = std::unique_ptr<EVP_KDF, openssl_internal::Free<EVP_KDF, EVP_KDF_free>>;
using EVPKDFCtxPtr = std::unique_ptr<EVP_KDF_CTX, openssl_internal::Free<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, openssl_internal::Free<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, openssl_internal::Free<SSL, SSL_free>>;

}  // namespace wendrel::base
