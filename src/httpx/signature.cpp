#include "httpx/signature.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/hex.h"

namespace wendrel::httpx {

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// A streamed HMAC-SHA256.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (!mac_) throw std::runtime_error("openssl: HMAC unavailable");
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // An empty key is refused before this point; OpenSSL needs a non-null pointer.
    if (!ctx_ || EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                              params) != 1)
      throw std::runtime_error("openssl: HMAC-SHA256 init failed");
  }
  void Update(std::string_view data) {
    if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      throw std::runtime_error("openssl: HMAC-SHA256 update failed");
  }
  std::string Final() {
    std::string out(32, '\0');
    size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) != 1 || n != 32)
      throw std::runtime_error("openssl: HMAC-SHA256 final failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

// strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits only.
bool parseTimestamp(std::string_view s, int64_t* out) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && (plus || s.size() == 1))) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Whether `now` is within the window around the Unix second `ts`. Computed
// in 128 bits, so no difference overflows.
bool inWindow(int64_t ts, base::Time now) {
  __int128 diff = (static_cast<__int128>(now.unix_seconds) - ts) * 1000000000 + now.nanos;
  __int128 limit = static_cast<__int128>(kSignatureWindowSeconds) * 1000000000;
  return diff >= -limit && diff <= limit;
}

}  // namespace

base::Error CheckSignatureReader(std::string_view secret, std::string_view timestamp, std::string_view signature,
                                 std::istream& body, base::Time now) {
  if (secret.empty()) return base::New("no shared secret configured");
  int64_t ts = 0;
  if (!parseTimestamp(timestamp, &ts)) return base::New("missing or malformed timestamp");
  if (!inWindow(ts, now)) return base::New("timestamp outside the accepted window");
  auto want = base::HexDecode(signature);
  if (signature.empty() || !want.ok()) return base::New("signature is missing or not valid hex");

  HmacSha256 mac(secret);
  mac.Update(std::to_string(ts));
  mac.Update(".");
  char buf[64 * 1024];
  while (body) {
    body.read(buf, sizeof buf);
    if (body.gcount() > 0) mac.Update(std::string_view(buf, static_cast<size_t>(body.gcount())));
  }
  if (body.bad()) return base::New("could not read the request body to verify its signature");
  std::string got = mac.Final();
  if (want->size() != got.size() || CRYPTO_memcmp(want->data(), got.data(), got.size()) != 0)
    return base::New("signature mismatch");
  return {};
}

}  // namespace wendrel::httpx
