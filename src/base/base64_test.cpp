#include "base/base64.h"

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

TEST(Base64, EncodesEachEncoding) {
  struct Case {
    std::string in;
    Base64 enc;
    std::string out;
  } cases[] = {
      {"", Base64::Std, ""},
      {"f", Base64::Std, "Zg=="},
      {"fo", Base64::Std, "Zm8="},
      {"foo", Base64::Std, "Zm9v"},
      {"foobar", Base64::Std, "Zm9vYmFy"},
      {"f", Base64::RawStd, "Zg"},
      {"fo", Base64::RawStd, "Zm8"},
      {"\xfb\xff", Base64::Std, "+/8="},
      {"\xfb\xff", Base64::URL, "-_8="},
      {"\xfb\xff", Base64::RawURL, "-_8"},
      {std::string("\0\x01", 2), Base64::Std, "AAE="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, c.enc), c.out) << c.out;
    auto back = Base64Decode(c.out, c.enc);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
}

// Offsets are those Go's decoders report, counted in the input as given
// (line breaks included), and the same for the padded and raw decoders.
TEST(Base64, DecodeErrorsNameGosOffset) {
  struct Case {
    std::string in;
    Base64 enc;
    const char* out;  // nullptr: the error below
    size_t at;
  } cases[] = {
      {"aGVsbG8=", Base64::Std, "hello", 0},
      {"aGVs\r\nbG8=", Base64::Std, "hello", 0},
      {"Zg\n==\n", Base64::Std, "f", 0},
      {"Zh==", Base64::Std, "f", 0},  // unused trailing bits are ignored
      {"aGVsbG8", Base64::RawStd, "hello", 0},
      {"aGVsbG8", Base64::Std, nullptr, 4},    // padding missing: the quantum's start
      {"Zm9v\nZg", Base64::Std, nullptr, 5},   // counted with the line break
      {"aGV=bG8=", Base64::Std, nullptr, 4},   // data after the padding
      {"Zg==Zg==", Base64::Std, nullptr, 4},
      {"aGVsbG8-", Base64::Std, nullptr, 7},   // URL alphabet in standard text
      {"aGVsbG8-", Base64::RawStd, nullptr, 7},
      {"aGVsbG8=", Base64::RawStd, nullptr, 7},  // padding in raw text
      {"a", Base64::Std, nullptr, 0},
      {"a", Base64::RawStd, nullptr, 0},
      {"=", Base64::Std, nullptr, 0},
      {"Zg=", Base64::Std, nullptr, 3},
      {"Zg=x", Base64::Std, nullptr, 2},
      {"\nZg=x", Base64::Std, nullptr, 3},
      {"Zm9v\xc9", Base64::Std, nullptr, 4},
      {"+/8=", Base64::URL, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.enc);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 70; ++i) {
    for (Base64 enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
      auto back = Base64Decode(Base64Encode(data, enc), enc);
      ASSERT_TRUE(back.ok()) << i;
      EXPECT_EQ(*back, data);
    }
    data += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace wendrel::base
