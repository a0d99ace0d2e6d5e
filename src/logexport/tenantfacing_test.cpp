/*
 * Checks the tenant's wording through TenantFacing alone, so classification, fallback and cutting
 * are exercised together. One table pins which rule wins, including errors that fit two rules at
 * once; the last test pins the byte arithmetic of the cut for plain, three-byte and four-byte
 * characters.
 */
#include "logexport/tenantfacing.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "logexport/sender.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {
namespace {

// The text holds a URL on purpose of comparison: expectations are exact sentences, so raw error
// text leaking into the result fails the test.
base::Error transportError(httpclient::ErrorKind kind, base::Error cause = {}) {
  return base::Typed(httpclient::TransportError{kind, 0}, "Post \"https://h/x\": failure", cause);
}

// An empty error must not fall through to the generic sentence, which would report a failure where
// there was none.
TEST(TenantFacing, NilIsEmpty) { EXPECT_EQ(TenantFacing({}), ""); }

TEST(TenantFacing, FirstMatchingRuleWins) {
  using K = httpclient::ErrorKind;
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"a refusal that is also a time-out reads as the refusal",
       transportError(K::Timeout, base::Wrap(netguard::ErrAddressRefused, "dial tcp 10.0.0.1:443: refused")),
       std::string(kRefusedSentence)},
      {"the guard's refusal kind", transportError(K::AddressRefused), std::string(kRefusedSentence)},
      {"a deadline", base::Errorf("send: {}", base::DeadlineExceeded), "the endpoint did not answer within 30s"},
      {"a transport time-out", transportError(K::Timeout), "the endpoint did not answer within 30s"},
      {"TLS trust", transportError(K::TLSTrust), std::string(kTLSSentence)},
      {"DNS", transportError(K::DNS), std::string(kDNSSentence)},
      {"refused", transportError(K::ConnectionRefused), std::string(kConnRefusedSentence)},
      {"another dial failure", transportError(K::DialFailed), std::string(kUnreachableSentence)},
      {"closed", transportError(K::ConnectionClosed), std::string(kClosedSentence)},
      {"a tenantError", base::Errorf("x: {}", tenantError("Loki returned 400")), "Loki returned 400"},
      {"a transport kind wins over a tenantError it wraps", transportError(K::DNS, tenantError("inner")),
       std::string(kDNSSentence)},
      {"a cancellation", base::Errorf("send: {}", base::Canceled), std::string(kGenericSentence)},
      {"a request that cannot be built", transportError(K::BadRequest), std::string(kGenericSentence)},
      {"another TLS failure", transportError(K::TLS), std::string(kGenericSentence)},
      {"an unknown error", base::New("boom"), std::string(kGenericSentence)},
  };
  for (const auto& c : cases) EXPECT_EQ(TenantFacing(c.err), c.want) << c.name;
}

TEST(TenantFacing, CutsAt500BytesOnACharacterBoundary) {
  // Exactly at the limit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(TenantFacing(tenantError(std::string(500, 'a'))), std::string(500, 'a'));

  std::string got = TenantFacing(tenantError(std::string(600, 'a')));
  EXPECT_EQ(got, std::string(497, 'a') + "\u2026");
  EXPECT_EQ(got.size(), 500u);

  // Bytes 496..498 are one three-byte character: the cut falls before it.
  std::string s = std::string(496, 'a') + "\u20ac" + std::string(100, 'b');
  // The input is 599 bytes. The cut starts at 497, the second byte of the euro sign, and steps
  // back to 496; with the ellipsis that makes 499 bytes, one under the limit.
  got = TenantFacing(tenantError(s));
  EXPECT_EQ(got, std::string(496, 'a') + "\u2026");
  EXPECT_EQ(got.size(), 499u);

  // A four-byte character at 495..498.
  s = std::string(495, 'a') + "\U0001F600" + std::string(100, 'b');
  // Byte 497 is the third byte of the emoji, so the cut steps back twice, to 495, and the result
  // is 498 bytes.
  got = TenantFacing(tenantError(s));
  EXPECT_EQ(got, std::string(495, 'a') + "\u2026");
}

}  // namespace
}  // namespace wendrel::logexport
