// SHA-256, HMAC, hex, base64 and RSA-SHA256 on OpenSSL 3.
#include "cloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>

namespace wendrel::cloud {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view bin, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bin.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bin[k]); };
  for (; i + 3 <= bin.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bin.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::string HexLower(std::string_view bin) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bin.size() * 2);
  for (unsigned char c : bin) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64Std(std::string_view bin) { return encode64(bin, kStd, true); }
std::string Base64URLRaw(std::string_view bin) { return encode64(bin, kURL, false); }

base::Result<std::string> DecodeBase64Std(std::string_view text) {
  std::array<int, 256> val;
  val.fill(-1);
  for (int i = 0; i < 64; i++) val[static_cast<unsigned char>(kStd[i])] = i;
  if (text.size() % 4 != 0) return base::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      bool last = i + 4 == text.size();
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (val[c] < 0 || pad > 0) return base::New(fmt::format("illegal base64 data at input byte {}", i + k));
      v[k] = val[c];
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((w >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

void RSAKey::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

RSAKey::~RSAKey() = default;

base::Result<std::shared_ptr<const RSAKey>> RSAKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::New("private key: out of memory");
  // No pass phrase callback: an encrypted key is refused, never prompted for.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (k == nullptr) return base::New("private key: not a PEM-encoded private key");
  std::shared_ptr<const RSAKey> out(new RSAKey(k));
  if (EVP_PKEY_base_id(k) != EVP_PKEY_RSA) return base::New("private key: not an RSA key");
  return out;
}

base::Result<std::string> RSAKey::SignSHA256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    return base::New("rsa sign: cannot initialise the signature");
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
