/*
 * Tests how prefix and name combine into a key, and the exact JSON text of a listed file,
 * including its key order and time format.
 */
#include "fetch/writer.h"

#include <gtest/gtest.h>

namespace wendrel::fetch {
namespace {

Destination withPrefix(const char* prefix) {
  Destination d{.Type = "s3"};
  // A null prefix leaves the setting out, while "" stores an empty one; the cases expect the same
  // key from both.
  if (prefix) d.Config["prefix"] = prefix;
  return d;
}

TEST(ObjectKeyTest, JoinsPrefixAndNameAsACleanSlashPath) {
  struct Case {
    const char* prefix;  // nullptr: no "prefix" setting
    const char* name;
    const char* want;
  };
  // In the last row "out/.." is not empty before cleaning, so it gives "." and not "".
  const Case cases[] = {
      {nullptr, "a/b.csv", "a/b.csv"},
      {"out/", "a/b.csv", "out/a/b.csv"},
      {"/out", "a/b.csv", "/out/a/b.csv"},
      {"out", "../x", "x"},
      {"", "a/b.csv", "a/b.csv"},
      {"out//deep/", "./a//b.csv", "out/deep/a/b.csv"},
      {"out", "", "out"},
      {"/", "../../x", "/x"},      // ".." stops at the root of a rooted key
      {"a", "../../x", "../x"},    // a relative key keeps what it cannot resolve
      {nullptr, "", ""},
      {"out", "..", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objectKey(withPrefix(c.prefix), c.name), c.want)
        << "prefix=" << (c.prefix ? c.prefix : "<none>") << " name=" << c.name;
  }
}

TEST(FileInfoTest, JSONUsesLowerCaseKeysAndRFC3339) {
  // Five nanoseconds print as nine fraction digits; the zero time below prints none.
  FileInfo f{.Path = "a/b.csv", .Size = 42, .ModTime = base::Time::FromUnix(1700000000, 5)};
  EXPECT_EQ(FileInfoJSON(f), R"({"path":"a/b.csv","size":42,"modTime":"2023-11-14T22:13:20.000000005Z"})");
  EXPECT_EQ(FileInfoJSON(FileInfo{.Path = "x"}), R"({"path":"x","size":0,"modTime":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace wendrel::fetch
