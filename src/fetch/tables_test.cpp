/*
 * Tests the shared tables through Tables(): first that the patterns compile, then what they match
 * and capture and what the sets and layouts hold. RE2 reports a malformed pattern through ok()
 * instead of throwing, so the first test gives the reason where the others would show only failed
 * matches. FullMatch is used where the whole text must fit, PartialMatch where a match may lie
 * inside a longer text.
 */
#include "fetch/tables.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrel::fetch {
namespace {

TEST(TablesTest, EveryPatternCompiles) {
  const auto& t = Tables();
  for (const re2::RE2* re : {&t.hookSlugPattern, &t.templateVarPattern, &t.filterVarPattern, &t.secretRefPattern,
                             &t.unsafeNameChars, &t.dateMillisPattern, &t.dateArgsPattern}) {
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
  EXPECT_EQ(&Tables(), &t);  // built once
}

TEST(TablesTest, HookSlugPattern) {
  const auto& re = Tables().hookSlugPattern;
  // Exactly 64 characters, the upper limit; its 63 hyphens show that only the first position bars
  // one.
  std::string s64 = "a" + std::string(63, '-');
  std::string s65 = "a" + std::string(64, 'b');
  struct Case {
    std::string slug;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},   {s64, true},     {"0" + std::string(63, '9'), true},
      {"ab", false},   {s65, false},    {"-abc", false},
      {"aBc", false},  {"a_bc", false}, {"abc\n", false},
      {"", false},
  };
  // FullMatch must consume the whole slug, so the newline of "abc\n" counts as a character and
  // fails the match.
  for (const auto& c : cases) EXPECT_EQ(re2::RE2::FullMatch(c.slug, re), c.ok) << c.slug;
}

TEST(TablesTest, SetsAndLayouts) {
  const auto& t = Tables();
  EXPECT_EQ(t.aggregateNames, (std::set<std::string>{"min", "max", "first", "last", "count"}));
  EXPECT_EQ(t.dialectNames, (std::set<std::string>{"mysql", "snowflake", "bigquery", "databricks"}));
  EXPECT_TRUE(t.emptyNames.empty());
  EXPECT_EQ(t.nameLimit, 126);
  EXPECT_EQ(t.datePartLayouts.at("year"), "2006");
  EXPECT_EQ(t.datePartLayouts.at("hour"), "15");
}

TEST(TablesTest, CapturingPatterns) {
  const auto& t = Tables();
  std::string name;
  EXPECT_TRUE(re2::RE2::PartialMatch("x {{ filter.day_1 }} y", t.filterVarPattern, &name));
  EXPECT_EQ(name, "filter.day_1");
  EXPECT_FALSE(re2::RE2::PartialMatch("{{ other.x }}", t.filterVarPattern));

  EXPECT_TRUE(re2::RE2::PartialMatch("{{secret:api-key}}", t.secretRefPattern, &name));
  EXPECT_EQ(name, "api-key");
  // Padding next to the braces stays out of the group, while both spaces between "my" and "db" are
  // kept.
  EXPECT_TRUE(re2::RE2::PartialMatch("{{ secret:my  db pass }}", t.secretRefPattern, &name));
  EXPECT_EQ(name, "my  db pass");

  std::string whole;
  // The added parentheses capture the whole match; a greedy pattern would give "{{x}} {{y}}".
  EXPECT_TRUE(re2::RE2::PartialMatch("a {{x}} {{y}}", "(" + t.templateVarPattern.pattern() + ")", &whole));
  EXPECT_EQ(whole, "{{x}}");  // shortest match

  std::string ms, sign, hh, mm;
  EXPECT_TRUE(re2::RE2::FullMatch("Date(-1700000000000+0130)", t.dateMillisPattern, &ms, &sign, &hh, &mm));
  EXPECT_EQ(ms + sign + hh + mm, "-1700000000000+0130");
  // The offset needs four digits after its sign, and "130" has three.
  EXPECT_FALSE(re2::RE2::FullMatch("Date(1+130)", t.dateMillisPattern));
  EXPECT_TRUE(re2::RE2::FullMatch("Date( 2024 , 1, 2,3,4,5 )", t.dateArgsPattern));
  EXPECT_FALSE(re2::RE2::FullMatch("Date(2024)", t.dateArgsPattern));
  EXPECT_FALSE(re2::RE2::FullMatch("Date(1,2,3,4,5,6,7)", t.dateArgsPattern));
  EXPECT_TRUE(re2::RE2::PartialMatch("a b", t.unsafeNameChars));
  EXPECT_FALSE(re2::RE2::PartialMatch("A-z_0.9", t.unsafeNameChars));
}

}  // namespace
}  // namespace wendrel::fetch
