#include "base/url.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace wendrel::base {
namespace {

TEST(URL, ParsesAsGo) {
  struct Case {
    std::string in;
    std::string scheme, opaque, user, host, path, rawPath, rawQuery, fragment, rawFragment;
    std::string string;  // String()
  } cases[] = {
      {"https://user:pa%20ss@example.com:8443/a%2Fb/c?x=1&y=2#frag%21", "https", "", "user:pa%20ss",
       "example.com:8443", "/a/b/c", "/a%2Fb/c", "x=1&y=2", "frag!", "frag%21",
       "https://user:pa%20ss@example.com:8443/a%2Fb/c?x=1&y=2#frag%21"},
      {"HTTP://[::1]:80/", "http", "", "", "[::1]:80", "/", "", "", "", "", "http://[::1]:80/"},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "", "", "",
       "mailto:someone@example.com"},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "", "", "file:///etc/hosts"},
      {"file:/x", "file", "", "", "", "/x", "", "", "", "", "file:/x"},
      {"/p/q?a=b", "", "", "", "", "/p/q", "", "a=b", "", "", "/p/q?a=b"},
      {"//host/p", "", "", "", "host", "/p", "", "", "", "", "//host/p"},
      {"http://u:p@ss@host/", "http", "", "u:p%40ss", "host", "/", "", "", "", "", "http://u:p%40ss@host/"},
      {"http://u@host", "http", "", "u", "host", "", "", "", "", "", "http://u@host"},
      {"http://h/%7Efoo", "http", "", "", "h", "/~foo", "/%7Efoo", "", "", "", "http://h/%7Efoo"},
      {"http://h/a b", "http", "", "", "h", "/a b", "/a b", "", "", "", "http://h/a%20b"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", "", "",
       "http://[fe80::1%25en0]:8080/"},
      {"http://h:/", "http", "", "", "h:", "/", "", "", "", "", "http://h:/"},
      {"http://x/?q=a%zz", "http", "", "", "x", "/", "", "q=a%zz", "", "", "http://x/?q=a%zz"},  // raw query
      {"*", "", "", "", "", "*", "", "", "", "", "*"},
      {"./a:b", "", "", "", "", "./a:b", "", "", "", "", "./a:b"},
  };
  for (const auto& c : cases) {
    auto r = URL::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    const URL& u = *r;
    EXPECT_EQ(u.Scheme, c.scheme) << c.in;
    EXPECT_EQ(u.Opaque, c.opaque) << c.in;
    EXPECT_EQ(u.User ? u.User->String() : "", c.user) << c.in;
    EXPECT_EQ(u.Host, c.host) << c.in;
    EXPECT_EQ(u.Path, c.path) << c.in;
    EXPECT_EQ(u.RawPath, c.rawPath) << c.in;
    EXPECT_EQ(u.RawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.Fragment, c.fragment) << c.in;
    EXPECT_EQ(u.RawFragment, c.rawFragment) << c.in;
    EXPECT_EQ(u.String(), c.string) << c.in;
  }
}

TEST(URL, PartsAndForms) {
  auto u = URL::Parse("https://user:pa%20ss@[::1]:8443/a%2Fb?x=1#f");
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->User);
  EXPECT_EQ(u->User->Username, "user");
  EXPECT_EQ(u->User->Password, "pa ss");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/a%2Fb?x=1");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@[::1]:8443/a%2Fb?x=1#f");

  auto noPass = URL::Parse("https://user@h?");
  ASSERT_TRUE(noPass.ok());
  EXPECT_TRUE(noPass->ForceQuery);
  EXPECT_FALSE(noPass->User->PasswordSet);
  EXPECT_EQ(noPass->Redacted(), "https://user@h?");
  EXPECT_EQ(noPass->RequestURI(), "/?");
  EXPECT_EQ(URL::Parse("http://h:/")->Port(), "");
}

TEST(URL, RefusesWithGoErrors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h/#%x", R"(parse "http://h/#%x": invalid URL escape "%x")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://u\"@h/", R"(parse "http://u\"@h/": net/url: invalid userinfo)"},
      {std::string("http://x/\0y", 11), R"(parse "http://x/\x00y": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"http://x/ \t#a", R"(parse "http://x/ \t": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto r = URL::Parse(c.in);
    ASSERT_FALSE(r.ok()) << Quote(c.in);
    EXPECT_EQ(r.error().message(), c.err) << Quote(c.in);
  }
}

// Whatever the password holds, no error text shows it or any piece of it:
// the URL is quoted redacted and a password that fails to parse is named
// only as user information.
TEST(URL, ErrorsNeverShowThePassword) {
  const std::string seps[] = {" ",  "/",  "?",  "#",   "%zz", "%4",  "\t", "\n", "\r",
                              "\"", "\x7f", std::string(1, '\0'), "<", "[", "]", "\\"};
  for (const auto& sep : seps) {
    const std::string raw = "https://user:Qz9" + sep + "Wv7@example.com:8443/p?q=1#f";
    auto r = URL::Parse(raw);
    ASSERT_FALSE(r.ok()) << Quote(raw);
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.find("Qz9"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Wv7"), std::string::npos) << msg;
    EXPECT_NE(msg.find("xxxxx"), std::string::npos) << msg;
  }
  auto blank = URL::Parse("https://user:pa ss@example.com/");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), R"(parse "https://user:xxxxx@example.com/": net/url: invalid userinfo)");
  auto slash = URL::Parse("https://user:pa/ss@example.com/");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().message(), R"(parse "https://user:xxxxx@example.com/": net/url: invalid userinfo)");
}

TEST(URL, RedactURLText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://u:secret@h/p", "https://u:xxxxx@h/p"},
      {"https://u:se@cret@h/p?e=a@b", "https://u:xxxxx@h/p?e=a@b"},
      {"https://u:se/cret@h/p", "https://u:xxxxx@h/p"},
      {"//u:p@h", "//u:xxxxx@h"},
      {"https://u@h/p", "https://u@h/p"},
      {"https://h:8443/p?e=a:b@c", "https://h:8443/p?e=a:b@c"},
      {"https://u:12ab?cd@h", "https://u:xxxxx@h"},
      {"not a url", "not a url"},
      {"HTTPS://user:pa:ss@host", "HTTPS://user:xxxxx@host"},
      {"https://user:@host", "https://user:xxxxx@host"},  // an empty password is still one
      {"https://host#a:b@c", "https://host#a:b@c"},
      {"https:u:p@host", "https:u:p@host"},  // opaque: no user information
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLText(c.in), c.out) << c.in;
}

TEST(URL, EscapesAndUnescapes) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  auto bad = QueryUnescape("a%g1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(invalid URL escape "%g1")");
}

}  // namespace
}  // namespace wendrel::base
