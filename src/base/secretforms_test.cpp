#include "base/secretforms.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendrel::base {
namespace {

bool has(const std::vector<std::string>& forms, std::string_view f) {
  return std::find(forms.begin(), forms.end(), f) != forms.end();
}

TEST(SecretForms, PlainTokenHasOnlyItself) {
  EXPECT_EQ(SecretForms("abcDEF123-_.~"), std::vector<std::string>{"abcDEF123-_.~"});
  EXPECT_TRUE(SecretForms("").empty());
}

TEST(SecretForms, EchoedEncodingsOfOneSecret) {
  // Characters that every encoding treats differently.
  const std::string secret = "a/b+c=d<e>f&g\"h'i j";
  const auto forms = SecretForms(secret);
  EXPECT_EQ(forms.front(), secret);
  const char* want[] = {
      // JSON, with and without HTML escaping, "/" raw and escaped.
      R"(a/b+c=d\u003ce\u003ef\u0026g\"h'i j)",
      R"(a\/b+c=d\u003ce\u003ef\u0026g\"h'i j)",
      R"(a/b+c=d<e>f&g\"h'i j)",
      R"(a\/b+c=d<e>f&g\"h'i j)",
      // HTML entities, both ways of writing the quotes.
      "a/b+c=d&lt;e&gt;f&amp;g&#34;h&#39;i j",
      "a/b+c=d&lt;e&gt;f&amp;g&quot;h&#x27;i j",
      // Query, path segment and strict percent-encoding.
      "a%2Fb%2Bc%3Dd%3Ce%3Ef%26g%22h%27i+j",
      "a%2Fb+c=d%3Ce%3Ef&g%22h%27i%20j",
      "a%2Fb%2Bc%3Dd%3Ce%3Ef%26g%22h%27i%20j",
      "a%2Fb+c=d<e>f&g\"h'i%20j",
      R"(a%2Fb+c=d\u003ce\u003ef\u0026g\"h'i%20j)",
      // Path-escaped and percent-encoded again as a query or a path.
      "a%252Fb%2Bc%3Dd%253Ce%253Ef%26g%2522h%2527i%2520j",
      "a%252Fb+c=d%253Ce%253Ef&g%2522h%2527i%2520j",
      "a%252Fb+c=d%3Ce%3Ef&g%22h%27i%2520j",  // the hand-built path, path-escaped
      // Path-escaped, then JSON-escaped and HTML-escaped.
      R"(a%2Fb+c=d%3Ce%3Ef\u0026g%22h%27i%20j)",
      "a%2Fb+c=d%3Ce%3Ef&amp;g%22h%27i%20j",
  };
  for (const char* w : want) EXPECT_TRUE(has(forms, w)) << w;
  // No duplicates.
  auto sorted = forms;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(SecretForms, Base64TokenEchoedByAnElasticsearchProxy) {
  const auto forms = SecretForms("ApiKey VnVhQ2ZHY0JDZGJrUT/h4Xk7+w==");
  EXPECT_TRUE(has(forms, R"(ApiKey VnVhQ2ZHY0JDZGJrUT\/h4Xk7+w==)"));
  EXPECT_TRUE(has(forms, "ApiKey+VnVhQ2ZHY0JDZGJrUT%2Fh4Xk7%2Bw%3D%3D"));
  EXPECT_TRUE(has(forms, "ApiKey%20VnVhQ2ZHY0JDZGJrUT%2Fh4Xk7+w=="));
}

}  // namespace
}  // namespace wendrel::base
