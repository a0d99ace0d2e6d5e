/*
 * Checks which strings a redactor holds, in what order, and what a text looks like once they are
 * replaced. Most tests use newRedactor, which just stores the secret texts, so the first call of
 * values() or redact() derives the forms and sorts them. TiesInByteOrder fills a redactor by hand
 * and has to call finish itself. The last test gives redactWith a list and a text large enough for
 * the matcher and compares the outcome with a plain search-and-replace loop.
 */
#include "logexport/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/base64.h"
#include "base/url.h"

namespace wendrel::logexport {
namespace {

using ::testing::ElementsAre;

// Each want list is in redaction order, longest first. For "abcde" the plain value has 5 bytes and
// is dropped, while its base64 "YWJjZGU=" has 8 and stays, behind its 10-byte percent-encoded
// form. The base64 is taken of the untrimmed secret, so the padded value's 9 bytes become the 12
// characters "ICBhYmNkZQkK".
TEST(Redactor, Entries) {
  struct Case {
    std::string name;
    Settings values, secrets;
    std::vector<std::string> want;
  } cases[] = {
      // A base64 "=" is kept by path escaping and escaped in a query.
      {"five bytes is too short, its base64 is not", {}, {{"k", "abcde"}}, {"YWJjZGU%3D", "YWJjZGU="}},
      {"five after trimming", {}, {{"k", "  abcde\t\n"}}, {"ICBhYmNkZQkK"}},
      {"six bytes is kept", {}, {{"k", "abcdef"}}, {"YWJjZGVm", "abcdef"}},
      {"equal secrets give one entry",
       {},
       {{"a", "secret-1"}, {"b", "secret-1"}},
       {"c2VjcmV0LTE%3D", "c2VjcmV0LTE=", "secret-1"}},
      {"username adds the basic form",
       {{"username", " elastic "}},
       {{"password", "hunter22"}},
       {"ZWxhc3RpYzpodW50ZXIyMg%3D%3D", "ZWxhc3RpYzpodW50ZXIyMg==", "aHVudGVyMjI%3D", "aHVudGVyMjI=", "hunter22"}},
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
  // The base64 of the 13-byte token has 20 characters; its two "=" grow to "%3D", which makes 24,
  // the longest entry.
  EXPECT_EQ(r.values()[0], "dG9rZW4tYWJjLTEyMw%3D%3D");
  EXPECT_EQ(r.redact("key=token-abc-123 and token-abc"), "key=[redacted] and [redacted]");
}

TEST(Redactor, TiesInByteOrder) {
  redactor r;
  r.add("bbbbbb");
  r.add("aaaaaa");
  r.add("cccccccc");
  // Nothing was queued with addFormsLater, so values() does not sort here; without this call the
  // list would stay in insertion order.
  r.finish();
  EXPECT_THAT(r.values(), ElementsAre("cccccccc", "aaaaaa", "bbbbbb"));
}

TEST(Redactor, RedactsEveryForm) {
  redactor r = newRedactor("x", {{"username", "bob"}}, {{"password", "s3cr3t!!"}});
  std::string text = "echo s3cr3t!! basic " + base::Base64Encode("bob:s3cr3t!!") + " b64 " + base::Base64Encode("s3cr3t!!");
  EXPECT_EQ(r.redact(text), "echo [redacted] basic [redacted] b64 [redacted]");
}

TEST(Redactor, RedactsEchoedEncodings) {
  // A collector echoing the request's headers in an error body: a token
  // with "/", "+" and "<" JSON-escaped, percent-encoded and as HTML, and a
  // Basic header's user name and password percent-encoded.
  const std::string token = "tok/en+<key>&v=1";
  redactor r = newRedactor("x", {{"username", "ops"}}, {{"token", token}, {"password", "pa ss/w0rd"}});
  const std::string basic = base::Base64Encode("ops:pa ss/w0rd");
  const std::string echoes[] = {
      R"({"authorization":"Bearer tok\/en+\u003ckey\u003e\u0026v=1"})",
      R"({"authorization":"Bearer tok/en+<key>&v=1"})",
      "<td>Bearer tok/en+&lt;key&gt;&amp;v=1</td>",
      "header=Bearer+tok%2Fen%2B%3Ckey%3E%26v%3D1",
      "/echo/tok%2Fen+%3Ckey%3E&v=1/x",
      R"({"path":"/echo/tok%2Fen+%3Ckey%3E\u0026v=1"})",
      "auth=Basic+" + base::QueryEscape(basic),
      "password=pa+ss%2Fw0rd and pa%20ss%2Fw0rd",
  };
  for (const auto& e : echoes) {
    std::string got = r.redact(e);
    EXPECT_EQ(got.find("tok"), std::string::npos) << got;
    EXPECT_EQ(got.find("w0rd"), std::string::npos) << got;
    // These 12 characters encode "ops:pa ss" and hold nothing that query escaping changes, so one
    // search covers both the plain and the escaped header.
    EXPECT_EQ(got.find(basic.substr(0, 12)), std::string::npos) << got;
    EXPECT_NE(got.find("[redacted]"), std::string::npos) << got;
  }
}

// Thousands of values over a long answer go through one matcher pass; the
// result is what the ordered passes give, and it comes quickly.
TEST(Redactor, ManyValuesOverALongTextMatchOrderedPasses) {
  std::mt19937 rng(7);
  auto rnd = [&](size_t n, const char* al) {
    std::string s(n, ' ');
    for (auto& c : s) c = al[rng() % strlen(al)];
    return s;
  };
  std::vector<std::string> values;
  // No value has a bracket or is short enough to lie inside the 10-byte "[redacted]", and 5002
  // values times at least 262144 bytes is about 1.3 billion, past the 64 Mi bound up to which
  // redactWith uses ordered passes.
  for (int i = 0; i < 5000; ++i) values.push_back(rnd(20 + rng() % 100, "abcdefghijklmnopqrstuvwxyz0123456789+/="));
  // Values that hold others and overlap in the text.
  values.push_back(values[5].substr(3, 12));
  values.push_back(values[6] + values[7].substr(0, 9));
  // redactWith takes the list in the order given, so it is sorted here as the redactor would sort
  // it.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string text;
  while (text.size() < (size_t{256} << 10)) {
    text += rnd(1 + rng() % 200, "abcdefghijklmnopqrstuvwxyz0123456789+/= ");
    const std::string& v = values[rng() % values.size()];
    // About one time in three just a tail of the value goes in, which must stay visible unless a
    // whole value occurs in it.
    text += rng() % 3 ? v : v.substr(rng() % v.size());
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string got = redactWith(text, values);
  const auto took = std::chrono::steady_clock::now() - start;
  std::string want = text;
  for (const std::string& v : values) {
    std::string next;
    size_t from = 0;
    for (size_t at; (at = want.find(v, from)) != std::string::npos; from = at + v.size())
      next.append(want, from, at - from).append("[redacted]");
    next.append(want, from);
    want.swap(next);
  }
  EXPECT_TRUE(got == want);
  // The ordered passes take seconds here.
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

}  // namespace
}  // namespace wendrel::logexport
