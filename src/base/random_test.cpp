/*
 * Checks that random bytes and UUIDs have the expected form and differ between calls.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace wendrel::base {
namespace {

TEST(Random, BytesAreFreshEachCall) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(Random, UuidIsVersion4) {
  auto a = Uuid::NewRandom(), b = Uuid::NewRandom();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  const std::string s = a->String();
  EXPECT_EQ(s[14], '4') << s;
  // In the 8-4-4-4-12 text form, index 19 is the variant digit; its top bits are 10, which leaves
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  auto back = Uuid::Parse(s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);
}

}  // namespace
}  // namespace wendrel::base
