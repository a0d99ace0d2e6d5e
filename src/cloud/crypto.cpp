// SHA-256 and RSA-SHA256 on OpenSSL 3.
#include "cloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "base/hex.h"

namespace wendrel::cloud {
namespace {

}  // namespace

std::string Sha256(std::string_view data) {
  // The string is sized to the 32-byte digest first, as SHA256 writes straight into its storage.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return base::HexEncode(Sha256(data)); }

RSAKey::~RSAKey() = default;

base::Result<std::shared_ptr<const RSAKey>> RSAKey::FromPEM(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so `pem` must stay alive until the key
  // is parsed.
  base::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::New("private key: out of memory");
  // No pass phrase callback: an encrypted key is refused, never prompted for.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (k == nullptr) return base::New("private key: not a PEM-encoded private key");
  // The RSAKey takes ownership before the type check, so the early return below still frees the
  // key. An elliptic-curve key, for instance, parses as PEM but is refused there.
  std::shared_ptr<const RSAKey> out(new RSAKey(k));
  if (EVP_PKEY_base_id(k) != EVP_PKEY_RSA) return base::New("private key: not an RSA key");
  return out;
}

base::Result<std::string> RSAKey::SignSHA256(std::string_view data) const {
  // Each call makes its own context, so no signing state is kept in the shared key.
  base::EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    return base::New("rsa sign: cannot initialise the signature");
  // The first EVP_DigestSign, with no output buffer, only reports the largest size (256 bytes for
  // a 2048-bit key); the second signs and sets n to the length written.
  size_t n = 0;
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &n, p, data.size()) != 1)
    return base::New("rsa sign: cannot size the signature");
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, p, data.size()) != 1)
    return base::New("rsa sign: signing failed");
  sig.resize(n);
  return sig;
}

}  // namespace wendrel::cloud
