#include "fetch/sharepath.h"

#include <gtest/gtest.h>

namespace wendrel::fetch {
namespace {

using namespace std::string_literals;

TEST(ShareRemotePath, PlacesNamesBelowPathAndRefusesTheRest) {
  struct Case {
    std::string path, prefix, name;
    shareSeparators seps;
    std::string want;  // the remote path, or the error text
    bool ok;
  } cases[] = {
      {"/srv/base", "daily", "2024/a.csv", shareSeparators::slash, "/srv/base/daily/2024/a.csv", true},
      // ".." below the prefix stays inside "path", as objectKey resolves it.
      {"/srv/base", "daily", "../a.csv", shareSeparators::slash, "/srv/base/a.csv", true},
      {"/srv/base", "daily", "../../other/escaped.txt", shareSeparators::slash,
       "the name \"../../other/escaped.txt\" leads outside the destination's path \"/srv/base\"", false},
      {"/srv/base", "", "..", shareSeparators::slash,
       "the name \"..\" leads outside the destination's path \"/srv/base\"", false},
      {"", "", "../x", shareSeparators::slash, "the name \"../x\" leads outside the destination's folder", false},
      // An absolute name is joined below a path, but leaves an empty one.
      {"/srv/base", "", "/etc/hostname", shareSeparators::slash, "/srv/base/etc/hostname", true},
      {"", "", "/etc/hostname", shareSeparators::slash,
       "the name \"/etc/hostname\" leads outside the destination's folder", false},
      // A configured absolute prefix is the destination's own choice.
      {"", "/out", "a.csv", shareSeparators::slash, "/out/a.csv", true},
      {"/srv/base", "", "victim.txt\0.new-report.csv"s, shareSeparators::slash,
       "the name \"victim.txt\\x00.new-report.csv\" holds a NUL byte, which no file name may contain", false},
      {"/srv\0/x"s, "", "a", shareSeparators::slash,
       "the destination's path or prefix holds a NUL byte, which no file name may contain", false},
      // SFTP takes "\" as part of a name; SMB servers split at it.
      {"base", "", "..\\..\\bs-escape.txt", shareSeparators::slash, "base/..\\..\\bs-escape.txt", true},
      {"base", "", "..\\..\\bs-escape.txt", shareSeparators::slashBackslash,
       "the name \"..\\\\..\\\\bs-escape.txt\" leads outside the destination's path \"base\"", false},
      {"base", "", "a\\..\\b.txt", shareSeparators::slashBackslash, "base/b.txt", true},
      {"base\\in", "", "x.csv", shareSeparators::slashBackslash, "base/in/x.csv", true},
  };
  for (const auto& c : cases) {
    Destination d{.Type = "x", .Config = {{"path", c.path}, {"prefix", c.prefix}}};
    auto got = shareRemotePath(d, c.name, "name", c.seps);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
  }
}

TEST(ShareRemotePath, SubPathWording) {
  Destination d{.Type = "x", .Config = {{"path", "/srv/base"}}};
  auto got = shareRemotePath(d, "../other", "sub-path", shareSeparators::slash);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "the sub-path \"../other\" leads outside the destination's path \"/srv/base\"");
}

TEST(JoinRemotePath, Cases) {
  EXPECT_EQ(joinRemotePath("/srv/in", "a.csv"), "/srv/in/a.csv");
  EXPECT_EQ(joinRemotePath("/srv/in/", "x/../a.csv"), "/srv/in/a.csv");
  EXPECT_EQ(joinRemotePath("", "d//a.csv"), "d/a.csv");
  EXPECT_EQ(joinRemotePath("/", ""), "/");
  EXPECT_EQ(joinRemotePath("", ""), "");
}

TEST(UploadTempPath, BesideTheFinalNameAndHidden) {
  const std::string a = uploadTempPath("/srv/in/a.csv"), b = uploadTempPath("/srv/in/a.csv");
  EXPECT_EQ(a.rfind("/srv/in/.a.csv.", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 5), ".part");
  EXPECT_NE(a, b);
  EXPECT_EQ(uploadTempPath("a.csv").rfind(".a.csv.", 0), 0u);
}

}  // namespace
}  // namespace wendrel::fetch
