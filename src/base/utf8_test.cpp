/*
 * Checks the rune codec where its rules change: at the first and last rune of the encoded lengths,
 * and at byte sequences just outside what is valid. Two tables drive the decoder and the encoder,
 * and the encoder's expected bytes are decoded again to compare their length. The rest checks that
 * decoding stops at the end of a view and that one bad sequence anywhere makes a text invalid.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrel::base::utf8 {
namespace {

TEST(UTF8, DecodeRuneFollowsGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The NUL case passes the length 2: from the bare literal the string would stop at its first
  // byte and be empty.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid: each decodes as one byte of U+FFFD.
      {"\x80", kRuneError, 1},            // lone continuation byte
      {"\xC0\x80", kRuneError, 1},        // overlong NUL
      {"\xC1\xBF", kRuneError, 1},        // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},    // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},    // surrogate U+D800
      {"\xED\xBF\xBF", kRuneError, 1},    // surrogate U+DFFF
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},        // cut short
      {"\xF0\x9F\x98", kRuneError, 1},    // cut short
      {"\xE2\x28\xA1", kRuneError, 1},    // bad continuation
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    // The size settles it: EF BF BD gives U+FFFD with size 3 and the empty text gives size 0, so
    // neither counts as invalid.
    EXPECT_EQ(IsInvalid(r), c.rune == kRuneError && c.size == 1) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, DecodeReadsNoByteBeyondTheText) {
  // A valid four-byte sequence seen through a view cut after two bytes.
  const std::string whole = "\xF0\x9F\x98\x80";
  // The bytes 98 80 still lie in memory behind the view, so a decoder that read past its end would
  // find a valid rune here.
  Rune r = DecodeRune(std::string_view(whole).substr(0, 2));
  EXPECT_TRUE(IsInvalid(r));
  // 9F, 98 and 80 carry 1F, 18 and 0: 0x1F << 12 | 0x18 << 6 is 0x1F600.
  EXPECT_EQ(DecodeRune(whole).rune, 0x1F600u);
}

TEST(UTF8, EncodeRuneRoundTripsAndReplacesWhatCannotBeEncoded) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The leading x shows that AppendRune adds to the text and keeps what was there.
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.rune);
    Rune back = DecodeRune(c.want);
    // The rune itself is not compared, since 0xD800 comes back as U+FFFD.
    EXPECT_EQ(back.size, c.want.size());
  }
}

TEST(UTF8, Valid) {
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("plain ascii"));
  EXPECT_TRUE(Valid("h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
  EXPECT_FALSE(Valid("abc\x80"));
  EXPECT_FALSE(Valid("\xED\xA0\x80"));
  EXPECT_FALSE(Valid("ends cut \xE2\x82"));
}

}  // namespace
}  // namespace wendrel::base::utf8
