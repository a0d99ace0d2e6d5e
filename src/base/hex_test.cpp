#include "base/hex.h"

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(Hex, DecodesEitherCaseAndRefusesBadText) {
  auto ok = HexDecode("000fA5Ff");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("\x00\x0f\xa5\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  for (const char* bad : {"abc", "zz", "0g", " 0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad).ok());
  }
}

}  // namespace
}  // namespace wendrel::base
