/*
 * Runs the signature check against a fixed digest, against one computed by the openssl command at
 * run time, and against a body that cannot be read. The table test covers the error texts and
 * their order, and the edges of the time window. The large-body test covers reading in several
 * chunks. The current time is always passed in, so no result depends on the clock.
 */
#include "httpx/signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <streambuf>

#include "base/strings.h"

namespace wendrel::httpx {
namespace {

// HMAC-SHA256("shh", "1700000000.hello body"), computed with OpenSSL's
// command line: printf '1700000000.hello body' | openssl dgst -sha256 -hmac shh
constexpr const char* kSig = "c442edb0133355f6cf863b22403e7568db1d157d4dcf6741dace918e2079299b";
// The "current" time of the tests is built from this same second, so the window cases are plain
// offsets from it.
constexpr int64_t kTS = 1700000000;

// Wraps the body in a fresh stream on each call, since a check consumes what it reads.
base::Error check(std::string_view secret, std::string_view ts, std::string_view sig, const std::string& body,
                  base::Time now) {
  std::istringstream in(body);
  return CheckSignatureReader(secret, ts, sig, in, now);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Some cases break several inputs at once to pin the order: "letters" also has a bad signature,
// yet the timestamp text must win. "31 bytes" drops two hex digits, so it decodes but has the
// wrong length and ends as a mismatch, not as bad hex.
TEST(CheckSignatureReader, TextsInOrder) {
  const base::Time at = base::Time::FromUnix(kTS, 0);
  const std::string body = "hello body";
  struct Case {
    const char* name;
    std::string secret, ts, sig;
    base::Time now;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", "shh", "1700000000", kSig, at, nullptr},
      {"upper-case hex", "shh", "1700000000", upper(kSig), at, nullptr},
      {"plus sign is canonicalised", "shh", "+1700000000", kSig, at, nullptr},
      {"leading zero is canonicalised", "shh", "01700000000", kSig, at, nullptr},
      {"300 s late accepted", "shh", "1700000000", kSig, base::Time::FromUnix(kTS + 300, 0), nullptr},
      {"300 s early accepted", "shh", "1700000000", kSig, base::Time::FromUnix(kTS - 300, 0), nullptr},
      {"empty secret first", "", "", "", at, "no shared secret configured"},
      {"empty timestamp", "shh", "", kSig, at, "missing or malformed timestamp"},
      {"fractional timestamp", "shh", "1.5", kSig, at, "missing or malformed timestamp"},
      {"letters", "shh", "abc", "zz", at, "missing or malformed timestamp"},
      {"sign only", "shh", "+", kSig, at, "missing or malformed timestamp"},
      {"two signs", "shh", "+-1700000000", kSig, at, "missing or malformed timestamp"},
      {"overflowing timestamp", "shh", "99999999999999999999", kSig, at, "missing or malformed timestamp"},
      {"301 s late", "shh", "1700000000", kSig, base::Time::FromUnix(kTS + 301, 0),
       "timestamp outside the accepted window"},
      {"301 s early", "shh", "1700000000", kSig, base::Time::FromUnix(kTS - 301, 0),
       "timestamp outside the accepted window"},
      {"half a second past the window", "shh", "1700000000", kSig, base::Time::FromUnix(kTS + 300, 500000000),
       "timestamp outside the accepted window"},
      {"extreme timestamp does not overflow", "shh", "-9223372036854775808", kSig, at,
       "timestamp outside the accepted window"},
      {"empty signature", "shh", "1700000000", "", at, "signature is missing or not valid hex"},
      {"odd digits", "shh", "1700000000", "abc", at, "signature is missing or not valid hex"},
      {"not hex", "shh", "1700000000", std::string(kSig).replace(0, 1, "g"), at,
       "signature is missing or not valid hex"},
      {"31 bytes", "shh", "1700000000", std::string(kSig).substr(2), at, "signature mismatch"},
      {"other secret", "shh!", "1700000000", kSig, at, "signature mismatch"},
      {"other timestamp in window", "shh", "1700000001", kSig, at, "signature mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = check(tc.secret, tc.ts, tc.sig, body, tc.now);
    if (tc.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), tc.want);
    }
  }
}

TEST(CheckSignatureReader, MatchesOpenSSLOverALargeStreamedBody) {
  // A body far larger than one read, with every byte value.
  std::string body;
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once. With a 64 KiB
  // buffer, 200000 bytes take four reads, the last one partial.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7 % 256);
  std::string path = ::testing::TempDir() + "/sigbody";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Writes the same "<seconds>." prefix that the check hashes ahead of the body.
    std::fputs("1700000000.", f);
    std::fwrite(body.data(), 1, body.size(), f);
    // Must be closed before openssl opens the path, or buffered bytes could be missing from its
    // digest.
    std::fclose(f);
  }
  // With -r the digest comes first on the line, so the first 64 characters are the hex.
  std::string cmd = "openssl dgst -sha256 -hmac 'k3y' -r < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The extra zeroed byte ends the string, as fread adds no terminator.
  char hex[65] = {};
  // popen succeeds even if the shell finds no openssl; the short read is what reveals that.
  ASSERT_EQ(std::fread(hex, 1, 64, p), 64u);
  ::pclose(p);
  std::remove(path.c_str());
  const base::Time at = base::Time::FromUnix(kTS, 0);
  EXPECT_FALSE(check("k3y", "1700000000", hex, body, at));
  // Flips one bit of the last byte, at index 199999. The first three reads cover only 196608
  // bytes, so a mismatch proves that the partial fourth chunk is hashed too.
  body.back() ^= 1;
  EXPECT_EQ(check("k3y", "1700000000", hex, body, at).message(), "signature mismatch");
}

// A body stream whose read fails part way.
class FailingBuf : public std::streambuf {
 protected:
  // std::istream::read catches this exception and sets badbit, without rethrowing under the
  // default exception mask. The check therefore sees a bad stream, not a throw.
  int_type underflow() override { throw std::runtime_error("read: connection reset"); }
};

TEST(CheckSignatureReader, ReadErrorOfTheBody) {
  FailingBuf buf;
  std::istream in(&buf);
  // Secret, timestamp and signature format are all acceptable here, so the check gets as far as
  // reading the body.
  base::Error err = CheckSignatureReader("shh", "1700000000", kSig, in, base::Time::FromUnix(kTS, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not read the request body to verify its signature");
}

}  // namespace
}  // namespace wendrel::httpx
