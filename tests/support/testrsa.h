// A throw-away 2048-bit RSA key pair in PEM, made once per test program, for
// the tests of Google service-account signing. Header-only; the including
// test links OpenSSL. Include it as "tests/support/testrsa.h".
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace wendrel::testsupport {

struct TestRSA {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};

// The bytes written so far to memory BIO `b`.
inline std::string BIOText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, n);
}

inline const TestRSA& TestRSAKey() {
  static const TestRSA k = [] {
    TestRSA out;
    EVP_PKEY* pk = EVP_RSA_gen(2048);
    BIO* a = BIO_new(BIO_s_mem());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(a, pk, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(b, pk);
    out.private_pem = BIOText(a);
    out.public_pem = BIOText(b);
    BIO_free(a);
    BIO_free(b);
    EVP_PKEY_free(pk);
    return out;
  }();
  return k;
}

}  // namespace wendrel::testsupport
