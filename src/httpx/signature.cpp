/*
 * Verifies a webhook signature by running the cheap checks on secret, timestamp and hex first, and
 * reading the body only once they pass. The body is hashed in chunks, so its size does not drive
 * memory use.
 */
#include "httpx/signature.h"

#include <openssl/crypto.h>

#include <charconv>
#include <string>

#include "base/hex.h"
#include "base/hmac.h"

namespace wendrel::httpx {

namespace {

// strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits only.
bool parseTimestamp(std::string_view s, int64_t* out) {
  // std::from_chars takes '-' but not '+', so the plus is stripped by hand; the next check stops
  // "+-5" from passing as -5.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && (plus || s.size() == 1))) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // The end check refuses "1.5", where parsing stops at the dot; `ec` catches overflow.
  return ec == std::errc() && end == s.data() + s.size();
}

// Whether `now` is within the window around the Unix second `ts`. Computed
// in 128 bits, so no difference overflows.
bool inWindow(int64_t ts, base::Time now) {
  // 300 s and 500000000 ns past `ts` gives 300500000000, above the limit of 300000000000.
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

  base::HmacSha256Stream mac(secret);
  // Hashes the parsed number, so "+1700000000" and "01700000000" verify like "1700000000".
  mac.Update(std::to_string(ts));
  mac.Update(".");
  char buf[64 * 1024];
  while (body) {
    body.read(buf, sizeof buf);
    // The last read usually comes up short and sets failbit, but its bytes still count.
    if (body.gcount() > 0) mac.Update(std::string_view(buf, static_cast<size_t>(body.gcount())));
  }
  // Tests bad(), not fail(), because reaching the end also sets failbit.
  if (body.bad()) return base::New("could not read the request body to verify its signature");
  std::string got = mac.Final();
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its time
  // does not depend on where they differ.
  if (want->size() != got.size() || CRYPTO_memcmp(want->data(), got.data(), got.size()) != 0)
    return base::New("signature mismatch");
  return {};
}

}  // namespace wendrel::httpx
