#include "base/hostport.h"

#include <gtest/gtest.h>

namespace wendrel::base {
namespace {

TEST(SplitHostPort, MatchesGo) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"10.0.0.1:443", "10.0.0.1", "443", nullptr},
      {"[::1]:22", "::1", "22", nullptr},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", nullptr},
      {"example.com:https", "example.com", "https", nullptr},
      {":80", "", "80", nullptr},
      {"10.0.0.1", nullptr, nullptr, "address 10.0.0.1: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]:22:33", nullptr, nullptr, "address [::1]:22:33: too many colons in address"},
      {"a[b]:80", nullptr, nullptr, "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    std::string h, p;
    auto err = SplitHostPort(c.in, &h, &p);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err.message();
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "443"), "10.0.0.1:443");
}

}  // namespace
}  // namespace wendrel::base
