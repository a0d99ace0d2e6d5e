#include "base/hex.h"

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace wendrel::base
