/*
 * Checks the matcher against a brute-force search that serves as the reference. Both sides are
 * reduced to sorted (pattern, start) lists, so the order in which hits are reported does not
 * matter, while a missing, extra or doubled hit makes the lists differ. Hand-picked cases cover
 * the edges for both Find and Mark, random sets cover Find more widely, and a last test covers its
 * limit.
 */
#include "runlog/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace wendrel::runlog {
namespace {

using Hits = std::vector<std::pair<uint32_t, size_t>>;

// Every (pattern, start) by trying each pattern at each position.
Hits bruteForce(std::string_view text, const std::vector<std::string>& patterns) {
  Hits out;
  // Searching again from k + 1 rather than past the match keeps overlapping occurrences: ten 'a'
  // in a text of 25 give the 16 starts 0 to 15.
  for (uint32_t i = 0; i < patterns.size(); ++i)
    for (size_t k = text.find(patterns[i]); k != std::string_view::npos; k = text.find(patterns[i], k + 1))
      out.emplace_back(i, k);
  std::sort(out.begin(), out.end());
  return out;
}

Hits find(const Matcher& m, std::string_view text) {
  std::vector<Matcher::Hit> hits;
  // No text reaches this limit, so a false return would itself be an error.
  EXPECT_TRUE(m.Find(text, hits, size_t(-1)));
  Hits out;
  for (const auto& h : hits) out.emplace_back(h.pattern, h.start);
  std::sort(out.begin(), out.end());
  return out;
}

Matcher build(const std::vector<std::string>& patterns) {
  // The views need to live only through the constructor, which copies the bytes into the matcher's
  // own arena.
  std::vector<std::string_view> v(patterns.begin(), patterns.end());
  return Matcher(v);
}

TEST(MatcherTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
  };
  const Case cases[] = {
      {"pattern is the whole text", {"0123456789abcdef"}, "0123456789abcdef"},
      {"at the very start and end", {"token-0123456789"}, "token-0123456789 and token-0123456789"},
      {"text shorter than every pattern", {"abcdefghijk"}, "abcdefghij"},
      {"overlapping occurrences of one pattern", {"aaaaaaaaaa"}, std::string(25, 'a')},
      {"nested long patterns", {"-----BEGIN KEY-----\nAAAABBBBCCCC", "AAAABBBBCCCC", "BBBBCCCC"},
       "x-----BEGIN KEY-----\nAAAABBBBCCCCx AAAABBBBCCCC"},
      {"duplicates each reported", {"duplicate-secret", "duplicate-secret"}, "a duplicate-secret b"},
      {"one-byte pattern", {"a"}, "banana"},
      {"short and long together", {"ab", "abcdefghij", "xyz"}, "abcdefghij xyzab abc"},
      {"three-byte shortest", {"abc", "bcd"}, "abcdabcd"},
      {"binary bytes", {std::string("\0\xff\0", 3), std::string("\xff\0\xff\0\xff\0\xff\0", 8)},
       std::string("\xff\0\xff\0\xff\0\xff\0\xff\0", 10)},
      {"empty text", {"abc", "abcdefghij"}, ""},
  };
  for (const auto& c : cases) {
    Matcher m = build(c.patterns);
    EXPECT_EQ(find(m, c.text), bruteForce(c.text, c.patterns)) << c.name;
    std::vector<uint8_t> found;
    bool any = m.Mark(c.text, found);
    Hits want = bruteForce(c.text, c.patterns);
    EXPECT_EQ(any, !want.empty()) << c.name;
    for (uint32_t i = 0; i < c.patterns.size(); ++i) {
      bool occurs = std::any_of(want.begin(), want.end(), [&](auto& h) { return h.first == i; });
      // Mark sizes `found` on its first hit, so it is still empty when nothing occurs and must not
      // be indexed then.
      EXPECT_EQ(!found.empty() && found[i], occurs) << c.name << " pattern " << i;
    }
  }
}

// Many patterns of every length over small alphabets, so that they occur,
// overlap and nest often: each occurrence is found exactly once.
TEST(MatcherTest, FindsEveryOccurrenceOnceOnRandomInput) {
  // The fixed seed makes a failing iteration repeat on each run.
  std::mt19937 rng(2024);
  const std::string alphabets[] = {"ab", "abcd", "0123456789abcdefghijklmnopqrstuvwxyz"};
  for (int iter = 0; iter < 300; ++iter) {
    const std::string& al = alphabets[iter % 3];
    auto rnd = [&](size_t len) {
      std::string s(len, ' ');
      for (auto& ch : s) ch = al[rng() % al.size()];
      return s;
    };
    std::string text = rnd(rng() % 3000);
    std::vector<std::string> patterns;
    const int count = 1 + rng() % 300;
    // Every fifth set has only patterns longer than the widest stride.
    const size_t minlen = iter % 5 == 4 ? 60 + rng() % 100 : 1 + rng() % 16;
    for (int i = 0; i < count; ++i) {
      size_t len = minlen + rng() % 30;
      // Half of them cut from the text so that they surely occur.
      if (rng() % 2 && text.size() >= len) {
        // The + 1 lets a cut end at the last byte and keeps the modulus above zero when len equals
        // the text size.
        patterns.push_back(text.substr(rng() % (text.size() - len + 1), len));
      } else {
        patterns.push_back(rnd(len));
      }
    }
    Matcher m = build(patterns);
    ASSERT_EQ(find(m, text), bruteForce(text, patterns)) << "iteration " << iter;
  }
}

TEST(MatcherTest, FindStopsAtTheLimit) {
  // With 2 and 8 bytes the patterns fall into the short and the long group, so the stop has to
  // hold across both scans.
  Matcher m = build({"ab", "abababab"});
  const std::string text(1000, 'a');
  std::string abs;
  for (int i = 0; i < 100; ++i) abs += "ab";
  std::vector<Matcher::Hit> hits;
  // The 200 bytes hold 100 "ab" and 97 "abababab"; the eleventh hit is refused and ends the
  // search.
  EXPECT_FALSE(m.Find(abs, hits, 10));
  EXPECT_EQ(hits.size(), 10u);
  // Find appends and counts what `hits` already holds towards the limit, so old hits must go
  // first.
  hits.clear();
  EXPECT_TRUE(m.Find(text, hits, 10));
  EXPECT_TRUE(hits.empty());
}

}  // namespace
}  // namespace wendrel::runlog
