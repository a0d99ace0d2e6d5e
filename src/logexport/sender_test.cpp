/*
 * Covers the lookup by type name, the clamped wording of a partial delivery and the tenant
 * message. Errors of the last two kinds are also wrapped with base::Errorf, to show that the
 * payload is still found and that TenantFacing returns the inner text without the outer prefix.
 * Nothing is sent, so no collector is needed.
 */
#include "logexport/sender.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "logexport/tenantfacing.h"

namespace wendrel::logexport {
namespace {

TEST(NewSender, UnknownTypesAreNamedQuoted) {
  struct Case {
    std::string type, want;
  } cases[] = {
      {"HTTPS", "log export: no sender is implemented for destination type \"HTTPS\""},
      {" https", "log export: no sender is implemented for destination type \" https\""},
      {"", "log export: no sender is implemented for destination type \"\""},
      {"a\"b\\c\n", "log export: no sender is implemented for destination type \"a\\\"b\\\\c\\n\""},
  };
  // Empty settings suffice, as the lookup fails before a constructor runs. The message quotes and
  // escapes the type, while the payload keeps its raw bytes.
  for (const auto& c : cases) {
    auto s = NewSender(c.type, {}, {});
    ASSERT_FALSE(s.ok()) << c.type;
    EXPECT_EQ(s.error().message(), c.want);
    ASSERT_NE(base::As<UnknownType>(s.error()), nullptr);
    EXPECT_EQ(base::As<UnknownType>(s.error())->type, c.type);
  }
}

TEST(NewSender, KnownTypeChecksItsRequiredSetting) {
  // An endpoint of white space alone counts as missing. That the error carries no UnknownType
  // shows it came from the constructor and not from the lookup.
  auto s = NewSender("https", {{"endpoint", "  \t"}}, {{"signing_secret", "abcdefgh"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "log export: the https destination has no endpoint");
  EXPECT_EQ(base::As<UnknownType>(s.error()), nullptr);

  // Spaces around the endpoint are accepted, and the signing secret may be absent.
  auto ok = NewSender("https", {{"endpoint", " https://collector.example/in "}}, {});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_NE(*ok, nullptr);
}

TEST(PartialDelivery, Text) {
  struct Case {
    int64_t rejected, sent;
    std::string message, want;
  } cases[] = {
      {3, 10, "bad field", "delivered, 3 of 10 records rejected by the collector: bad field"},
      {-2, 10, "", "delivered, 0 of 10 records rejected by the collector"},
      {12, 10, "", "delivered, 10 of 10 records rejected by the collector"},
      {1, 10, "", "delivered, 1 of 10 record rejected by the collector"},
      {1, 1, "x", "delivered, 1 of 1 record rejected by the collector: x"},
  };
  for (const auto& c : cases) {
    PartialDelivery p{c.rejected, c.sent, c.message};
    EXPECT_EQ(p.Text(), c.want);
    base::Error e = partialDeliveryError(p);
    EXPECT_EQ(e.message(), c.want);
    // Recognised through wrapping, and worded as its own text.
    EXPECT_EQ(TenantFacing(base::Errorf("outer: {}", e)), c.want);
  }
}

TEST(TenantError, TextIsTheMessageAndSurvivesWrapping) {
  base::Error e = tenantError("Splunk returned 403: invalid token");
  EXPECT_EQ(e.message(), "Splunk returned 403: invalid token");
  base::Error w = base::Errorf("logexport: {}", e);
  ASSERT_NE(asTenantError(w), nullptr);
  // The "logexport: " prefix does not reach the tenant.
  EXPECT_EQ(TenantFacing(w), "Splunk returned 403: invalid token");
}

}  // namespace
}  // namespace wendrel::logexport
