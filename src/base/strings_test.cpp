/*
 * Feeds fixed inputs to the text, time and encoding helpers and compares the results with literals
 * worked out in advance, largely to pin Go's behaviour byte for byte. The usual shape is a local
 * table of cases walked by one loop, with the input streamed into the failure message so that a
 * broken row can be found. Tests share no state and can run in any order. Where a helper can fail,
 * success is asserted before the value is read. Inputs are spelled as byte escapes where the exact
 * UTF-8 matters, and as sized strings where they hold a NUL.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <limits>

namespace wendrel::base {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, MatchesGoStrconvQuote) {
  // These are std::string because one input is a single NUL byte, which a C string would turn into
  // an empty input.
  struct Case {
    std::string in;
    std::string want;
  };
  // The real U+FFFD row matters because decoders often return that same rune to signal bad input.
  // Quote has to tell the two apart: the three-byte encoding is kept as it is, while a bad byte
  // such as FF is escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII runes are kept as they are.
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                        // a real U+FFFD
      {"e\xCC\x81", "\"e\xCC\x81\""},                              // combining mark
      // Invalid UTF-8: one \x escape per bad byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80x", R"("\x80x")"},
      // Runes Go's IsPrint rejects.
      {"\xC2\x85", R"("\u0085")"},                // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},            // zero width space
      {"\xE2\x80\xA8", R"("\u2028")"},            // line separator
      {"\xE3\x80\x80", R"("\u3000")"},            // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},            // BOM
      {"\xEE\x80\x80", R"("\ue000")"},            // private use
      {"\xCD\xB8", R"("\u0378")"},                // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},    // language tag
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},    // supplementary private use
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  // The wanted text serves as the label because the raw input may hold control or broken bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Below one second a single unit is used, with trailing zeros of the fraction dropped: 1100 ns is
// 1.1µs. From one second up, the smaller units are written even when zero, so 3600 s is 1h0m0s.
TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Everything is counted in nanoseconds, so an hour is 3600 * 10^9 = 3.6 * 10^12.
  constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  // The two extremes differ in the last digit because the int64 minimum has a magnitude one larger
  // than the maximum. That magnitude does not fit in int64, so negating the value before
  // formatting would overflow. For the maximum, 9223372036 s less 2562047 h leaves 2836 s, which
  // is 47m16s.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * us, "1\xC2\xB5s"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2200 * us, "2.2ms"},
      {850 * ms, "850ms"},
      {1 * s, "1s"},
      {2500 * ms, "2.5s"},
      {60 * s, "1m0s"},
      {90 * s, "1m30s"},
      {4 * m + 5 * s, "4m5s"},
      {4 * m + 5001 * ms, "4m5.001s"},
      {1 * h, "1h0m0s"},
      {5 * h + 6 * m + 7001 * ms, "5h6m7.001s"},
      {8 * m + 1, "8m0.000000001s"},
      {-1 * s, "-1s"},
      {-1500, "-1.5\xC2\xB5s"},
      {-90 * s, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// A leading sign covers the whole sum, so "-2m3.4s" is -(120 + 3.4) s. Units may come in any
// order, and zero is the one number accepted here without a unit.
TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    int64_t want;
  };
  constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  // Two long fractions pin the precision. "0.3333333333333333333h" is a hair under 1.2 * 10^12 ns,
  // so exact arithmetic cut to whole nanoseconds would give one less than the 20m wanted. The
  // digits of "0.830103483285477580700h" read as one integer exceed int64, yet must not cause a
  // rejection. Both spellings of the micro sign, C2 B5 and CE BC, are accepted.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"+5s", 5 * s},
      {"-5s", -5 * s},
      {"1478s", 1478 * s},
      {"5.0s", 5 * s},
      {"5.6s", 5600 * ms},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", 1004 * ms},
      {"100.00100s", 100 * s + 1 * ms},
      {"10ns", 10},
      {"11us", 11 * us},
      {"12\xC2\xB5s", 12 * us},
      {"12\xCE\xBCs", 12 * us},
      {"13ms", 13 * ms},
      {"15m", 15 * m},
      {"16h", 16 * h},
      {"300ms", 300 * ms},
      {"2h45m", 2 * h + 45 * m},
      {"-1.5h", -90 * m},
      {"10.5s4m", 4 * m + 10500 * ms},
      {"-2m3.4s", -(2 * m + 3400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5 * us + 6},
      {"39h9m14.425s", 39 * h + 9 * m + 14425 * ms},
      {"0.3333333333333333333h", 20 * m},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * m},
      {"0.830103483285477580700h", 49 * m + 48372539827},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // ASSERT leaves the test on failure, so the value below is never read from a failed result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

// The texts separate three failures: a number with no unit, an unknown unit, and anything else
// that is malformed or out of range. The unknown unit is reported alone as well as within the
// input: "1.5x3s" names just "x", as the unit stops at the next digit.
TEST(ParseDuration, RejectsWithGoErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Non-ASCII bytes are escaped one by one in these messages even when they form a valid rune: µ
  // shows as \xc2\xb5, whereas Quote would keep it. The range rows sit just past the limits, such
  // as 9223372036854775808ns, which is accepted only with a minus sign. 3000000h is 1.08 * 10^19
  // ns, above the maximum of about 9.22 * 10^18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x3s", R"(time: unknown unit "x" in duration "1.5x3s")"},
      {"3\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The offset changes the clock reading that is printed, not the instant: 10:03:07Z with 7200
// prints as 12:03:07+02:00. An offset of 0 prints as Z.
TEST(RFC3339, Formats) {
  constexpr int64_t kSec = 1000000000;
  const int64_t t0 = 1797501787 * kSec;  // 2026-12-17T10:03:07Z
  struct Case {
    int64_t unix_nanos;
    int32_t offset;
    const char* plain;
    const char* nano;
  };
  // The plain form cuts the fraction, and the nano form drops its trailing zeros. The -1 row
  // checks rounding before 1970: the second must be floored to 23:59:59 with 999999999 ns left
  // over, since division towards zero would land on 00:00:00.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {t0, 0, "2026-12-17T10:03:07Z", "2026-12-17T10:03:07Z"},
      {t0 + 42000000, 0, "2026-12-17T10:03:07Z", "2026-12-17T10:03:07.042Z"},
      {t0 + 123456789, 0, "2026-12-17T10:03:07Z", "2026-12-17T10:03:07.123456789Z"},
      {t0 + 1, 0, "2026-12-17T10:03:07Z", "2026-12-17T10:03:07.000000001Z"},
      {t0, 7200, "2026-12-17T12:03:07+02:00", "2026-12-17T12:03:07+02:00"},
      {t0 + 500000000, -(5 * 3600 + 30 * 60), "2026-12-17T04:33:07-05:30",
       "2026-12-17T04:33:07.5-05:30"},
      {t0, 14 * 3600, "2026-12-18T00:03:07+14:00", "2026-12-18T00:03:07+14:00"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {1709164800 * kSec, 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUnixNanos(c.unix_nanos, c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
  }
}

// Parsing subtracts the offset to get the instant and keeps the offset beside it. So
// 12:03:07+02:00 gives t0, that is 10:03:07Z, together with 7200.
TEST(RFC3339, ParsesAndRoundTrips) {
  constexpr int64_t kSec = 1000000000;
  const int64_t t0 = 1797501787 * kSec;
  struct Case {
    const char* in;
    int64_t unix_nanos;
    int32_t offset;
  };
  // "+00:00" and "Z" both come back as offset 0, so formatting cannot tell which of them was read.
  const Case cases[] = {
      {"2026-12-17T10:03:07Z", t0, 0},
      {"2026-12-17T10:03:07.042Z", t0 + 42000000, 0},
      {"2026-12-17T12:03:07.123456789+02:00", t0 + 123456789, 7200},
      {"2026-12-17T10:03:07.1234567891234Z", t0 + 123456789, 0},  // extra digits dropped
      {"2026-12-17T04:33:07-05:30", t0, -(5 * 3600 + 30 * 60)},
      {"2026-12-17T10:03:07+00:00", t0, 0},
      {"1999-12-31T23:59:59Z", 946684799 * kSec, 0},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->UnixNanos(), c.unix_nanos) << c.in;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.in;
  }
  // The offset and the short fraction must both survive parsing for the text to come back
  // unchanged.
  auto r = ParseRFC3339("2026-12-17T12:03:07.12+02:00");
  ASSERT_TRUE(r);
  EXPECT_EQ(FormatRFC3339Nano(*r), "2026-12-17T12:03:07.12+02:00");
}

// Years that nanoseconds since 1970 in an int64 cannot hold (before 1678,
// after 2262) still parse, format and round-trip; the zero value is Go's.
TEST(RFC3339, ZeroTimeAndFarYears) {
  // A default Time is the start of year 1, not the 1970 epoch, so an epoch timestamp still counts
  // as set.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());

  // Two of these lie one nanosecond outside what int64 nanoseconds can hold: ...145224191Z is just
  // before the minimum, and ...854775808Z just after the maximum. A Time kept as a single int64
  // count would fail on them. 1600 is a leap year because it divides by 400.
  for (const char* in : {"0001-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "1600-02-29T23:59:59.5-03:00",
                         "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                         "9999-12-31T23:59:59.999999999+14:00"}) {
    auto r = ParseRFC3339(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(FormatRFC3339Nano(*r), in);
  }
  auto first = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsZero());
  EXPECT_EQ(*first, zero);
  // The same instant written in another offset is still the zero time.
  auto shifted = ParseRFC3339("0001-01-01T02:00:00+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->IsZero());

  // Nanoseconds saturate outside int64's range; the extremes convert exactly.
  EXPECT_EQ(zero.UnixNanos(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->UnixNanos(), std::numeric_limits<int64_t>::max());
  for (int64_t ns : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{-1}}) {
    const Time t = Time::FromUnixNanos(ns);
    // The nanosecond part stays within 0 to 999999999 even before 1970, so -1 ns is stored as
    // 999999999 ns after the previous second.
    EXPECT_GE(t.nanos, 0);
    EXPECT_LT(t.nanos, 1000000000);
    EXPECT_EQ(t.UnixNanos(), ns);
  }
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(std::numeric_limits<int64_t>::min())),
            "1677-09-21T00:12:43.145224192Z");
}

// The grammar is strict about letter case, separators, field widths and ranges. Second 60 is
// refused too, so a leap second cannot be parsed.
TEST(RFC3339, Rejects) {
  for (const char* in : {
           "",
           "2026-12-17",
           "2026-12-17T10:03:07",         // no zone
           "2026-12-17 10:03:07Z",        // space for T
           "2026-12-17t10:03:07Z",
           "2026-12-17T10:03:07z",
           "2026-13-01T00:00:00Z",
           "2026-02-29T00:00:00Z",        // not a leap year
           "2026-12-32T00:00:00Z",
           "2026-12-17T24:00:00Z",
           "2026-12-17T10:60:00Z",
           "2026-12-17T10:03:60Z",
           "2026-12-17T10:03:07+0200",
           "2026-12-17T10:03:07+02",
           "2026-12-17T10:03:07.Z",
           "2026-12-17T10:03:07,5Z",      // the fraction separator is a period
           "2026-12-17T10:03:07+24:00",
           "2026-12-17T10:03:07Zjunk",
           "26-12-17T10:03:07Z",
       }) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r) << in;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!r) {
      std::string q = Quote(in);
      // The message quotes the whole input twice and never says which field failed, so one
      // expected text fits all of these rows.
      EXPECT_EQ(r.error().message(), "parsing time " + q + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " + q +
                                         " as \"2006-01-02T15:04:05Z07:00\"");
    }
  }
}

TEST(FormatTimeOfDayMillis, UsesUtcToTheMillisecond) {
  constexpr int64_t kSec = 1000000000;
  const int64_t t0 = 1797501787 * kSec;  // 10:03:07Z
  // With 4 h added the UTC time is 14:03:07. The 7200 offset must be ignored, or the hour would
  // read 16. The 42999999 ns are cut to 042, not rounded to 043.
  EXPECT_EQ(FormatTimeOfDayMillis(Time::FromUnixNanos(t0 + 4 * 3600 * kSec + 42999999, 7200)), "14:03:07.042");
  EXPECT_EQ(FormatTimeOfDayMillis(Time::FromUnixNanos(0)), "00:00:00.000");
}

TEST(Case, AsciiHelpers) {
  // Only the ASCII letters change. The bytes C3 89 (É) pass through, so UTF-8 text is not damaged.
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(EqualFoldAscii("Authorization", "aUTHORIZATION"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));  // é/É are not ASCII
}

// Simple folding maps one rune to one rune, so ß matches ẞ but not the two letters SS. Some runes
// have more than two forms, such as σ, ς and Σ, and any pair of them must match.
TEST(EqualFold, UnicodeSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Equal strings may differ in byte length: "k" is one byte and the Kelvin sign three, so unequal
  // sizes are no reason to return early. An invalid byte matches only the same byte, not another
  // bad one and not U+FFFD.
  const Case cases[] = {
      {"Go", "GO", true},
      {"abc", "ABD", false},
      {"abc", "ab", false},
      {"", "", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},          // été / ÉTÉ
      {"\xCF\x83", "\xCE\xA3", true},                             // σ Σ
      {"\xCF\x82", "\xCE\xA3", true},                             // ς Σ
      {"\xCF\x82", "\xCF\x83", true},                             // ς σ
      {"k", "\xE2\x84\xAA", true},                                // Kelvin sign
      {"K", "\xE2\x84\xAA", true},
      {"\xC5\xBF", "S", true},                                    // long s
      {"\xC5\xBF", "s", true},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},                         // ß ẞ
      {"\xC3\x9F", "SS", false},                                  // no full folding
      {"\xC4\xB0", "i", false},                                   // İ
      {"\xC4\xB0", "I", false},
      {"\xC4\xB1", "I", false},                                   // ı
      {"\xC4\xB1", "i", false},
      {"\xC2\xB5", "\xCE\x9C", true},                             // micro sign / Mu
      {"\xC7\x85", "\xC7\x86", true},                             // ǅ ǆ
      {"\xC7\x85", "\xC7\x84", true},                             // ǅ Ǆ
      {"\xCF\x91", "\xCF\xB4", true},                             // ϑ ϴ
      {"\xE1\x8F\xB8", "\xE1\x8F\xB0", true},                     // Cherokee ᏸ Ᏸ
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},
      {"a\xFF", "A\xFF", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// A cut or forbidden sequence is replaced byte by byte, not as a unit: ED A0 80 gives three
// replacement runes, where some decoders would give one.
TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";
  // The length of 2 is needed in the last row because the string begins with a NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xFF\xFE", R + R},
      {"\xE2\x82", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xC0\x80", R + R},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(ParseBool, AcceptsExactlyGoSpellings) {
  // Comparing the optional with a bool fails when it is empty, so a refused spelling cannot pass
  // as false here or in the next loop.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Refusal is an empty result, distinct from false. Surrounding spaces are not trimmed, and a
  // number other than a single 0 or 1 is refused.
  for (const char* bad : {"", "tRUE", "yes", "on", " true", "true ", "2", "00"})
    EXPECT_EQ(ParseBool(bad), std::nullopt) << Quote(bad);
}

// A literal plus becomes %2B, so it stays distinct from a space written as "+". The percent sign
// itself becomes %25.
TEST(PercentEncode, KeepsOnlyWhatTheCallerAllows) {
  struct Case {
    std::string in;
    bool spaceAsPlus;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b", false, "a%20b"},
      {"a b", true, "a+b"},
      {"a+b&c=d/e?f#g%", true, "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"\xC3\xA9", false, "%C3%A9"},
      {std::string("\0\x7F\xFF", 3), false, "%00%7F%FF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PercentEncode(c.in, IsURLUnreserved, c.spaceAsPlus), c.want) << Quote(c.in);
  // The caller's set decides; the encoder adds nothing of its own.
  EXPECT_EQ(PercentEncode("a.b/c", [](unsigned char c) { return c == '/'; }), "%61%2E%62/%63");
}

// White space is judged by decoded rune, not by byte. U+0085 is trimmed when encoded as C2 85, but
// a lone 85 byte is left alone.
TEST(TrimSpace, UnicodeWhiteSpaceAsGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \tx y\r\n", "x y"},
      {"\u00a0x\u3000", "x"},       // no-break space, ideographic space
      {"\u2000x\u200a\u0085", "x"},  // en quad, hair space, next line
      {"\x85x\xa0", "\x85x\xa0"},    // lone bytes of those runes are no space
      {"x\xe2\x80", "x\xe2\x80"},    // a cut space rune stays
      {"\u200bx", "\u200bx"},        // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

// A run of white space, whatever its mix of runes, becomes one ASCII space, and runs at either end
// vanish.
TEST(CollapseSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  two\n\n words \t", "two words"},
      {"a\x0b\x0c\rb", "a b"},
      {"a\u0085b\u00a0c\u1680d", "a b c d"},
      {"a\u2000b\u200ac\u2028d\u2029e\u202ff\u205fg\u3000h", "a b c d e f g h"},
      // Not white space: U+200B (zero width space), U+180E, and a lone
      // continuation byte or a cut sequence.
      {"a\u200bb\u180ec", "a\u200bb\u180ec"},
      {"a\x85 b\xe2\x80", "a\x85 b\xe2\x80"},
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpace(c.in), c.want) << c.in;
}

// With an explicit set, only those bytes count. A newline outside the set stays and splits
// nothing, and the bytes of U+00A0 are untouched. "\r\n" with both bytes in the set is one run, so
// it gives one space.
TEST(CollapseSpace, OnlyTheGivenBytes) {
  struct Case {
    std::string in, set, want;
  } cases[] = {
      {"  a \t b\t", " \t", "a b"},
      {"a\nb  c", " \t", "a\nb c"},  // a line break is not one of them
      {"\r\n a\r\nb \n", " \t\r\n", "a b"},
      {"a\u00a0b", " \t\r\n", "a\u00a0b"},
      {"", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpace(c.in, c.set), c.want) << c.in;
}

}  // namespace
}  // namespace wendrel::base
