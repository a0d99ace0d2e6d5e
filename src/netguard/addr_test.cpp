/*
 * Checks address and prefix parsing, printing, classification and containment through the public
 * interface. Most tests walk a table of literals and compare the result with an exact string or
 * flag, so the wording of error messages is part of what is fixed here. A change to an error text,
 * to the order of the parser's checks or to a range boundary shows up as a failing row.
 */
#include "netguard/addr.h"

#include <gtest/gtest.h>

namespace wendrel::netguard {
namespace {

// Each input has to come back in one canonical spelling, whichever way it was written.
TEST(Addr, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
    bool is4;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"::ffff:169.254.169.254", "::ffff:169.254.169.254", false},
      {"::ffff:a9fe:a9fe", "::ffff:169.254.169.254", false},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", false},
      {"0:0:0:0:0:0:0:1", "::1", false},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// The messages are compared in full, including the quoted rest of the input that shows where
// parsing stopped.
TEST(Addr, ParseErrorTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Several rows depend on which check comes first. 1:2:3:4:5:6:7:8:9 fills all 16 bytes and then
  // has 9 left over, while 1:2:3:4:5:6:7::8 also fills them and leaves the :: nothing to expand
  // to. In ::1::2 the reported rest is :2, because the first colon of the second pair has already
  // been consumed.
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.x", R"(ParseAddr("1.2.3.x"): unexpected character (at "x"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"::1::2", R"(ParseAddr("::1::2"): multiple :: in address (at ":2"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7::8", R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:1.2.3.4:", R"(ParseAddr("1:2:3:4:5:6:1.2.3.4:"): unexpected character (at ":"))"},
      {"1:2:3:4:5:6:7:1.2.3.4", R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().message(), c.err);
  }
}

TEST(Addr, Classes) {
  // Dereferences without a check, so it may only be given literals that parse.
  auto A = [](const char* s) { return *Addr::Parse(s); };
  EXPECT_TRUE(A("::ffff:10.1.2.3").Is4In6());
  // Equality covers family, bytes and zone, so this holds only if unmapping yields a true IPv4
  // address.
  EXPECT_EQ(A("::ffff:10.1.2.3").Unmap(), A("10.1.2.3"));
  EXPECT_EQ(A("::ffff:10.1.2.3%eth0").Unmap(), A("10.1.2.3"));  // zone dropped
  // This address is not IPv4-mapped, so Unmap must leave its zone in place.
  EXPECT_EQ(A("fe80::1%eth0").Unmap(), A("fe80::1%eth0"));
  EXPECT_NE(A("fe80::1%eth0"), A("fe80::1"));

  struct Case {
    const char* in;
    bool global, priv;
  };
  const Case cases[] = {
      {"8.8.8.8", true, false},         {"10.0.0.1", true, true},         {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},   {"172.32.0.1", true, false},      {"192.168.3.4", true, true},
      {"100.64.0.1", true, false},      {"127.0.0.1", false, false},      {"127.255.0.9", false, false},
      {"0.0.0.0", false, false},        {"255.255.255.255", false, false}, {"224.0.0.1", false, false},
      {"239.1.1.1", false, false},      {"169.254.1.1", false, false},    {"::", false, false},
      {"::1", false, false},            {"fe80::1", false, false},        {"febf::1", false, false},
      {"ff02::1", false, false},        {"fd00::1", true, true},          {"fc00::1", true, true},
      {"2001:db8::1", true, false},     {"::ffff:127.0.0.1", false, false}, {"::ffff:10.0.0.1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(A(c.in).IsGlobalUnicast(), c.global) << c.in;
    EXPECT_EQ(A(c.in).IsPrivate(), c.priv) << c.in;
  }
  // The default address belongs to no family and must not pass as global.
  EXPECT_FALSE(Addr().IsGlobalUnicast());
}

// Covers masking first, then containment at the range edges, and lastly the rules on families,
// zones and invalid addresses.
TEST(Prefix, ParseMaskContains) {
  auto P = [](const char* s) { return *Prefix::Parse(s); };
  auto A = [](const char* s) { return *Addr::Parse(s); };
  EXPECT_EQ(P("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(P("2001:db8::1/32").Masked().String(), "2001:db8::/32");
  EXPECT_EQ(P("10.1.2.3/0").Masked().String(), "0.0.0.0/0");
  // 16 is 00010000, and /12 keeps the top four bits of that byte, so masking changes nothing.
  EXPECT_EQ(P("172.16.0.0/12").Masked().String(), "172.16.0.0/12");
  EXPECT_TRUE(P("10.0.0.0/8").Contains(A("10.255.1.1")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(A("11.0.0.1")));
  // 31 is 00011111 and shares its top four bits with 16, whereas 32 in the next check does not.
  EXPECT_TRUE(P("172.16.0.0/12").Contains(A("172.31.0.1")));
  EXPECT_FALSE(P("172.16.0.0/12").Contains(A("172.32.0.1")));
  // Families never mix, and zoned addresses are never contained.
  EXPECT_FALSE(P("10.0.0.0/8").Contains(A("::ffff:10.0.0.1")));
  // The prefix is IPv6 although it spells out an IPv4 network. Its length of 104 is 96 bits of
  // mapping prefix plus 8 bits of the IPv4 address.
  EXPECT_FALSE(P("::ffff:10.0.0.0/104").Contains(A("10.0.0.1")));
  EXPECT_TRUE(P("::ffff:10.0.0.0/104").Contains(A("::ffff:10.0.0.1")));
  EXPECT_TRUE(P("fe80::/10").Contains(A("fe80::1")));
  EXPECT_FALSE(P("fe80::/10").Contains(A("fe80::1%eth0")));
  EXPECT_TRUE(P("0.0.0.0/0").Contains(A("1.2.3.4")));
  // Even a prefix of length 0 must not accept the invalid address.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr()));
}

TEST(Prefix, ParseErrorTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The bad bits rows fail while the number is being read, the out of range rows only afterwards.
  // The row with twenty nines trips the overflow check, so it counts as bad bits, and a faulty
  // address part carries the address parser's own message inside the prefix error.
  const Case cases[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/x", R"(netip.ParsePrefix("10.0.0.0/x"): bad bits after slash: "x")"},
      {"10.0.0.0/99999999999999999999", R"(netip.ParsePrefix("10.0.0.0/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"10.0.0/8", R"(netip.ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): IPv4 address too short)"},
      {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"<fill-me>", R"(netip.ParsePrefix("<fill-me>"): no '/')"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

}  // namespace
}  // namespace wendrel::netguard
