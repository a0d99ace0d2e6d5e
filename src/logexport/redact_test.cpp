#include "logexport/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"

namespace wendrel::logexport {
namespace {

using ::testing::ElementsAre;

TEST(Redactor, Entries) {
  struct Case {
    std::string name;
    Settings values, secrets;
    std::vector<std::string> want;
  } cases[] = {
      {"five bytes is too short, its base64 is not", {}, {{"k", "abcde"}}, {"YWJjZGU="}},
      {"five after trimming", {}, {{"k", "  abcde\t\n"}}, {"ICBhYmNkZQkK"}},
      {"six bytes is kept", {}, {{"k", "abcdef"}}, {"YWJjZGVm", "abcdef"}},
      {"equal secrets give one entry", {}, {{"a", "secret-1"}, {"b", "secret-1"}}, {"c2VjcmV0LTE=", "secret-1"}},
      {"username adds the basic form",
       {{"username", " elastic "}},
       {{"password", "hunter22"}},
       {"ZWxhc3RpYzpodW50ZXIyMg==", "aHVudGVyMjI=", "hunter22"}},
      {"setting names play no part", {{"endpoint", "https://x"}}, {{"hunter22-name", ""}}, {}},
  };
  for (const auto& c : cases) {
    redactor r = newRedactor("https", c.values, c.secrets);
    EXPECT_EQ(r.values(), c.want) << c.name;
  }
}

TEST(Redactor, LongestFirstSoAContainingSecretGoesWhole) {
  // "token-abc" is inside "token-abc-123"; replacing the shorter first
  // would leave "-123" visible.
  redactor r = newRedactor("x", {}, {{"a", "token-abc"}, {"b", "token-abc-123"}});
  EXPECT_EQ(r.values()[0], "dG9rZW4tYWJjLTEyMw==");
  EXPECT_EQ(r.redact("key=token-abc-123 and token-abc"), "key=[redacted] and [redacted]");
}

TEST(Redactor, TiesInByteOrder) {
  redactor r;
  r.add("bbbbbb");
  r.add("aaaaaa");
  r.add("cccccccc");
  r.finish();
  EXPECT_THAT(r.values(), ElementsAre("cccccccc", "aaaaaa", "bbbbbb"));
}

TEST(Redactor, RedactsEveryForm) {
  redactor r = newRedactor("x", {{"username", "bob"}}, {{"password", "s3cr3t!!"}});
  std::string text = "echo s3cr3t!! basic " + base::Base64Encode("bob:s3cr3t!!") + " b64 " + base::Base64Encode("s3cr3t!!");
  EXPECT_EQ(r.redact(text), "echo [redacted] basic [redacted] b64 [redacted]");
}

}  // namespace
}  // namespace wendrel::logexport
