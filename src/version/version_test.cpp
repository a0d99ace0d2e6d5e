/*
 * Checks that the compiled-in version is non-empty and equals the expected macro.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace wendrel::version {
namespace {

TEST(Version, IsTheBuildVersion) {
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(Version(), WENDREL_EXPECTED_VERSION);
}

}  // namespace
}  // namespace wendrel::version
