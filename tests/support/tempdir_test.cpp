/*
 * Checks TempDir against the real file system: two directories made with one prefix differ and are
 * private, and destruction removes the tree without following links.
 */
#include "tests/support/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace wendrel::testsupport {
namespace {

// lstat looks at the link itself, so a dangling link still counts as existing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(TempDir, FreshAndPrivate) {
  TempDir a("tempdir-test"), b("tempdir-test");
  EXPECT_NE(a.path(), b.path());
  struct stat st {};
  ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TempDir, RemovesNestedAndReadOnlyContentButNotWhatALinkPointsTo) {
  TempDir outside("tempdir-test");
  std::ofstream(outside.file("kept")) << "kept";
  std::string gone;
  {
    TempDir d("tempdir-test");
    gone = d.path();
    ASSERT_EQ(::mkdir(d.file("sub").c_str(), 0700), 0);
    std::ofstream(d.file("sub/f")) << "x";
    // Without write permission here, `f` cannot be unlinked by an ordinary user until the
    // destructor adds it back.
    ASSERT_EQ(::chmod(d.file("sub").c_str(), 0500), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), d.file("link").c_str()), 0);
  }
  EXPECT_FALSE(exists(gone));
  EXPECT_TRUE(exists(outside.file("kept")));
}

}  // namespace
}  // namespace wendrel::testsupport
