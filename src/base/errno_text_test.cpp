/*
 * Pins the exact wording: a lower-case first letter for known values, and the number itself for an
 * unknown one.
 */
#include "base/errno_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

TEST(ErrnoText, GoWording) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace wendrel::base
