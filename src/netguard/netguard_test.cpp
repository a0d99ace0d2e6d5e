/*
 * Pins down the address rules, the configuration parsers, the host checks and the dial check,
 * comparing most results with their exact texts. The lists and the mode flag belong to the whole
 * process, so the fixture resets them before and after each of its tests, and each test installs
 * what it needs before it asks for a verdict. Tables pair an address with a pointer to the
 * expected reason, null meaning allowed, and several are run in both managed and self-hosted mode.
 * Host checks run first against resolvers that answer from fixed data, then against the system
 * resolver with literals and localhost. The test of networkpolicy::Allowed needs no fixture,
 * because it passes its rules as arguments.
 */
#include "netguard/netguard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "base/hostport.h"
#include "netguard/networkpolicy.h"

namespace wendrel::netguard {
namespace {

// The reasons are written out in full rather than shared with ForbidReason, so any change of
// wording there must be made here too.
const std::string kInvalid = "it is not a valid IP address";
const std::string kMetadata = "it is the cloud metadata endpoint, which is denied absolutely";
const std::string kDeny =
    "it is one of this deployment's own database VMs (PLV_NETGUARD_DENY_ADDRS, derived from the control-plane "
    "DSN) -- no PLV_NETGUARD_ALLOW_CIDRS entry can re-open it, by design";
const std::string kSelfNotGlobal =
    "it is not globally-routable unicast (loopback, link-local, multicast or unspecified)";
// This text is also the beginning of kManagedSite, so the tests compare whole strings; a search
// for a part could not tell the two modes apart.
const std::string kSelfSite = "it is inside this deployment's own site subnets (PLV_SITE_CIDRS)";
const std::string kManagedNotPublic =
    "it is not globally-routable unicast (a private, loopback, link-local or otherwise non-public address); add "
    "its subnet to PLV_NETGUARD_ALLOW_CIDRS to opt in";
const std::string kManagedSite =
    "it is inside this deployment's own site subnets (PLV_SITE_CIDRS); add it to PLV_NETGUARD_ALLOW_CIDRS to opt in";
const std::string kReserved =
    "it is inside a reserved range netguard denies by default; add its subnet to PLV_NETGUARD_ALLOW_CIDRS to opt in";
// The common tail of the format error. It starts with a space because it is appended directly to
// the quoted entry.
const std::string kSiteFormat =
    " is not <site>=<cidr> -- the format is a space-separated list, e.g. primary=192.168.10.0/24 "
    "secondary=10.60.0.0/16 backup=10.70.0.0/24";

// Every test starts from the start-up state: no lists, managed mode.
class NetguardTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Resetting afterwards as well keeps a test's rules from reaching tests that do not use this
  // fixture.
  void TearDown() override { Reset(); }
  static void Reset() {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a setter means
    // that the call succeeded.
    ASSERT_FALSE(SetAllowedCIDRs({}));
    ASSERT_FALSE(SetSiteCIDRs(""));
    SetAbsoluteDenyAddrs({});
    SetPrivateNetworksAllowed(false);
  }
  // Parses a literal that is expected to be valid. A bad one is recorded with EXPECT and gives the
  // invalid address, since ASSERT cannot be used in a function that returns a value.
  static Addr A(const char* s) {
    auto a = Addr::Parse(s);
    EXPECT_TRUE(a) << s;
    return a ? *a : Addr();
  }
};

// One address with the exact reason expected under whatever rules are installed when the table
// runs.
struct ReasonCase {
  const char* addr;
  const std::string* want;  // nullptr: allowed
};

// Checks against the current lists and mode, so callers set those first. A failed ASSERT leaves
// only this helper: the remaining cases are skipped, but the calling test carries on.
void expectReasons(const std::vector<ReasonCase>& cases) {
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(ForbidReason(*a), c.want ? *c.want : "") << c.addr;
  }
}

TEST_F(NetguardTest, ManagedRunnerRules) {
  // The default address has no text form to parse, so it cannot go in the table.
  EXPECT_EQ(ForbidReason(Addr()), kInvalid);
  expectReasons({
      {"8.8.8.8", nullptr},
      {"2001:4860:4860::8888", nullptr},
      {"::ffff:8.8.8.8", nullptr},
      {"172.32.0.1", nullptr},
      {"100.128.0.1", nullptr},
      {"169.254.169.254", &kMetadata},
      {"::ffff:169.254.169.254", &kMetadata},
      {"10.1.2.3", &kManagedNotPublic},
      {"::ffff:10.1.2.3", &kManagedNotPublic},
      {"172.16.5.4", &kManagedNotPublic},
      {"192.168.1.1", &kManagedNotPublic},
      {"fd00::1", &kManagedNotPublic},
      {"127.0.0.1", &kManagedNotPublic},
      {"::1", &kManagedNotPublic},
      {"0.0.0.0", &kManagedNotPublic},
      {"::", &kManagedNotPublic},
      {"255.255.255.255", &kManagedNotPublic},
      {"224.0.0.1", &kManagedNotPublic},
      {"ff02::1", &kManagedNotPublic},
      {"169.254.1.1", &kManagedNotPublic},
      {"fe80::1", &kManagedNotPublic},
      {"fe80::1%eth0", &kManagedNotPublic},
      {"100.64.1.1", &kReserved},
      {"::ffff:100.64.1.1", &kReserved},
  });
}

TEST_F(NetguardTest, SelfHostedRunnerRules) {
  // Here false is the previous value of the flag, not a sign of success.
  EXPECT_FALSE(SetPrivateNetworksAllowed(true));
  EXPECT_TRUE(PrivateNetworksAllowed());
  ASSERT_FALSE(SetSiteCIDRs("primary=10.60.0.0/16 backup=fd10::/16"));
  expectReasons({
      {"8.8.8.8", nullptr},
      {"10.1.2.3", nullptr},
      {"100.64.1.1", nullptr},
      {"fd00::1", nullptr},
      {"192.168.1.1", nullptr},
      {"169.254.169.254", &kMetadata},
      {"::ffff:169.254.169.254", &kMetadata},
      {"127.0.0.1", &kSelfNotGlobal},
      {"0.0.0.0", &kSelfNotGlobal},
      {"255.255.255.255", &kSelfNotGlobal},
      {"224.0.0.1", &kSelfNotGlobal},
      {"fe80::1", &kSelfNotGlobal},
      {"::1", &kSelfNotGlobal},
      {"10.60.4.5", &kSelfSite},
      {"::ffff:10.60.4.5", &kSelfSite},
      {"fd10::5", &kSelfSite},
  });
  // A site address is reachable once allow-listed.
  ASSERT_FALSE(SetAllowedCIDRs({"10.60.4.0/24"}));
  expectReasons({{"10.60.4.5", nullptr}, {"10.60.5.5", &kSelfSite}});
}

// The same Addr value is judged three times, which shows that the verdict follows the flag at the
// time of the call and is not remembered with the address.
TEST_F(NetguardTest, ModeChangeAppliesToNextCheck) {
  auto a = A("10.1.2.3");
  EXPECT_EQ(ForbidReason(a), kManagedNotPublic);
  EXPECT_FALSE(SetPrivateNetworksAllowed(true));
  EXPECT_EQ(ForbidReason(a), "");
  // True is the value set two steps before, returned as the previous one.
  EXPECT_TRUE(SetPrivateNetworksAllowed(false));
  EXPECT_EQ(ForbidReason(a), kManagedNotPublic);
}

TEST_F(NetguardTest, ManagedSiteSubnetOfPublicAddresses) {
  ASSERT_FALSE(SetSiteCIDRs("dc=203.0.113.0/24"));
  expectReasons({{"203.0.113.9", &kManagedSite}, {"203.0.114.9", nullptr}, {"10.0.0.1", &kManagedNotPublic}});
}

TEST_F(NetguardTest, AllowListOpensPrivateRangesButNeverMetadataOrDenyAddrs) {
  ASSERT_FALSE(SetAllowedCIDRs({"10.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10", "fe80::/10"}));
  ASSERT_FALSE(SetDenyAddrsFromCSV("10.9.9.9,::ffff:10.8.8.8"));
  expectReasons({
      {"10.1.2.3", nullptr},
      {"::ffff:10.1.2.3", nullptr},
      {"100.64.1.1", nullptr},
      {"169.254.1.1", nullptr},
      {"fe80::1", nullptr},
      {"fe80::1%eth0", &kManagedNotPublic},  // a prefix never contains a zoned address
      {"169.254.169.254", &kMetadata},
      {"::ffff:169.254.169.254", &kMetadata},
      {"10.9.9.9", &kDeny},
      {"::ffff:10.9.9.9", &kDeny},
      {"10.8.8.8", &kDeny},
  });
  // The allow-list stays installed, so this has both means of opening an address active at once.
  SetPrivateNetworksAllowed(true);
  expectReasons({{"10.9.9.9", &kDeny}, {"169.254.169.254", &kMetadata}});
}

TEST_F(NetguardTest, SetAllowedCIDRs) {
  // Spaces, tabs and newlines around an entry are trimmed, and the two blank entries add nothing,
  // which leaves two prefixes.
  ASSERT_FALSE(SetAllowedCIDRs({" 10.0.0.0/8 ", "", "\t192.168.1.0/24\n", "   "}));
  auto got = AllowedCIDRs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "10.0.0.0/8");
  EXPECT_EQ(got[1].String(), "192.168.1.0/24");

  ASSERT_FALSE(SetAllowedCIDRs({"10.1.2.3/8"}));
  ASSERT_EQ(AllowedCIDRs().size(), 1u);
  EXPECT_EQ(AllowedCIDRs()[0].String(), "10.0.0.0/8");

  // A range that merely contains the metadata address is accepted. This is also the list that
  // every failing call below must leave in place.
  ASSERT_FALSE(SetAllowedCIDRs({"169.254.0.0/16"}));

  struct Case {
    std::vector<std::string> in;
    std::string err;
  };
  // The second case puts a valid prefix before the bad one, to show that entries already parsed
  // are not published when a later one fails.
  const Case bad[] = {
      {{"169.254.169.254/32"},
       R"(netguard: allow-CIDR "169.254.169.254/32" targets the cloud metadata address, which is never permitted)"},
      {{"10.0.0.0/8", " 169.254.169.254/32 "},
       R"(netguard: allow-CIDR "169.254.169.254/32" targets the cloud metadata address, which is never permitted)"},
      {{"10.0.0.0/33"},
       R"(netguard: invalid allow-CIDR "10.0.0.0/33": netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {{"10.0.0.1"}, R"(netguard: invalid allow-CIDR "10.0.0.1": netip.ParsePrefix("10.0.0.1"): no '/')"},
      // A zoned entry is refused rather than silently opened on every interface.
      {{"fe80::%eth0/10"},
       R"(netguard: invalid allow-CIDR "fe80::%eth0/10": netip.ParsePrefix("fe80::%eth0/10"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& c : bad) {
    auto err = SetAllowedCIDRs(c.in);
    EXPECT_EQ(err.message(), c.err);
    // A configuration error must not look like a refused address to callers that test for it.
    EXPECT_FALSE(Is(err, ErrAddressRefused));
    // Nothing installed: the previous list stays.
    ASSERT_EQ(AllowedCIDRs().size(), 1u);
    EXPECT_EQ(AllowedCIDRs()[0].String(), "169.254.0.0/16");
  }
  // An empty input is not a request to keep the old list: it installs an empty one.
  ASSERT_FALSE(SetAllowedCIDRs({}));
  EXPECT_TRUE(AllowedCIDRs().empty());
}

TEST_F(NetguardTest, ParseSiteCIDRs) {
  // The two spaces and the newline form one separator, so no empty field arises between the
  // entries.
  auto ok = ParseSiteCIDRs("primary=10.60.0.0/16  \nbackup=10.70.0.0/24");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].String(), "10.60.0.0/16");
  EXPECT_EQ((*ok)[1].String(), "10.70.0.0/24");

  auto masked = ParseSiteCIDRs("\ta=10.60.1.2/16\t");
  ASSERT_TRUE(masked);
  EXPECT_EQ((*masked)[0].String(), "10.60.0.0/16");

  auto empty = ParseSiteCIDRs("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // White space alone has no fields and succeeds, just as empty text does.
  ASSERT_TRUE(ParseSiteCIDRs(" \n\t "));

  struct Case {
    const char* in;
    std::string err;
  };
  // Reaches each error return of the parser: format, placeholder, bad CIDR and zero length. In the
  // case with two sites the first is valid, yet the whole text fails and the message names site
  // "b". The last case shows the split at the first '=', which leaves "x=y" as the CIDR.
  const Case bad[] = {
      {"primary=<fill-me>",
       R"(netguard: PLV_SITE_CIDRS site "primary" is still the placeholder <fill-me> -- fill in the real subnet. )"
       R"(Until it is filled in, nothing stops a tenant-supplied host resolving onto this deployment's own network)"},
      {"primary=0.0.0.0/0",
       R"(netguard: PLV_SITE_CIDRS site "primary" is 0.0.0.0/0, which denies the entire internet rather than a site subnet)"},
      {"v6=::/0",
       R"(netguard: PLV_SITE_CIDRS site "v6" is ::/0, which denies the entire internet rather than a site subnet)"},
      {"10.60.0.0/16", std::string(R"(netguard: PLV_SITE_CIDRS entry "10.60.0.0/16")") + kSiteFormat},
      {"=10.60.0.0/16", std::string(R"(netguard: PLV_SITE_CIDRS entry "=10.60.0.0/16")") + kSiteFormat},
      {"primary=", std::string(R"(netguard: PLV_SITE_CIDRS entry "primary=")") + kSiteFormat},
      {"a=10.0.0.0/8 b=10.0.0.0/33",
       R"(netguard: PLV_SITE_CIDRS site "b" has an invalid CIDR "10.0.0.0/33": netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"a=x=y", R"(netguard: PLV_SITE_CIDRS site "a" has an invalid CIDR "x=y": netip.ParsePrefix("x=y"): no '/')"},
  };
  for (const auto& c : bad) {
    auto r = ParseSiteCIDRs(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }

  ASSERT_FALSE(SetSiteCIDRs("a=10.60.0.0/16"));
  // EXPECT_TRUE expects a failure here; the list installed just before must survive it.
  EXPECT_TRUE(SetSiteCIDRs("a=<x>"));
  ASSERT_EQ(SiteCIDRs().size(), 1u);
  EXPECT_EQ(SiteCIDRs()[0].String(), "10.60.0.0/16");
}

TEST_F(NetguardTest, DenyAddrs) {
  // Four parts, of which the blank one is skipped. The mapped entry comes back below as 10.0.0.6.
  ASSERT_FALSE(SetDenyAddrsFromCSV(" 10.0.0.5 , ,::ffff:10.0.0.6,fd00::7"));
  auto got = AbsoluteDenyAddrs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].String(), "10.0.0.5");
  EXPECT_EQ(got[1].String(), "10.0.0.6");
  EXPECT_EQ(got[2].String(), "fd00::7");

  auto err = SetDenyAddrsFromCSV("10.0.0.9,nope");
  EXPECT_EQ(err.message(),
            R"(netguard: PLV_NETGUARD_DENY_ADDRS entry "nope" is not an IP literal: ParseAddr("nope"): unable to parse IP)");
  EXPECT_EQ(AbsoluteDenyAddrs().size(), 3u);
  // A prefix is not an IP literal, so deny entries cannot cover a range.
  EXPECT_TRUE(SetDenyAddrsFromCSV("10.0.0.0/8"));

  // Calls the typed setter directly, which has to drop invalid addresses itself because no parser
  // has filtered them. One of the two remains.
  SetAbsoluteDenyAddrs({Addr(), A("::ffff:1.2.3.4")});
  ASSERT_EQ(AbsoluteDenyAddrs().size(), 1u);
  EXPECT_EQ(AbsoluteDenyAddrs()[0].String(), "1.2.3.4");

  // Zones are not stored.
  ASSERT_FALSE(SetDenyAddrsFromCSV("2001:db8::6%eth0,::ffff:10.0.0.6%1"));
  got = AbsoluteDenyAddrs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], A("2001:db8::6"));
  EXPECT_EQ(got[1], A("10.0.0.6"));
  // The typed setter drops zones by itself, without the CSV parser in front of it.
  SetAbsoluteDenyAddrs({A("fe80::9%eth0")});
  ASSERT_EQ(AbsoluteDenyAddrs().size(), 1u);
  EXPECT_EQ(AbsoluteDenyAddrs()[0], A("fe80::9"));
}

// A zone on an address (fe80::1%eth0, "%1") takes it out of every
// allow-listed prefix, and out of nothing that refuses: a zoned address gets
// the verdict of the bare one, except that the allow-list does not open it.
// A zone on a configured deny entry is dropped.
TEST_F(NetguardTest, ZoneClosesTheAllowListAndNothingElse) {
  // The three prefixes differ in what happens once the allow-list no longer applies: link-local
  // fe80::1 is refused in both modes, private fd20::1 only in managed mode, and the public
  // 2001:db8:a::1 in neither.
  ASSERT_FALSE(SetAllowedCIDRs({"fe80::/10", "2001:db8:a::/48", "fd20::/16"}));
  ASSERT_FALSE(SetSiteCIDRs("lab=fd10::/16 dc=2001:db8:5::/48"));
  ASSERT_FALSE(SetDenyAddrsFromCSV("2001:db8::5,2001:db8::6%eth0"));

  // One bare address with its verdict in each mode. The zoned verdicts are filled in only where a
  // zone changes the outcome.
  struct Case {
    const char* addr;
    const std::string* managed;     // nullptr: allowed
    const std::string* selfHosted;  // nullptr: allowed
    // The verdicts with a zone, where they differ (allow-listed addresses).
    const std::string* zonedManaged = nullptr;
    const std::string* zonedSelfHosted = nullptr;
    // Needed because a null reason already means allowed, so it cannot also mean "same as without
    // a zone". For fd20::1 the flag is set while the self-hosted zoned reason is null.
    bool differs = false;
  };
  const Case cases[] = {
      {"::ffff:169.254.169.254", &kMetadata, &kMetadata},
      {"2001:db8::5", &kDeny, &kDeny},
      {"2001:db8::6", &kDeny, &kDeny},  // stored from a zoned entry
      {"fe80::1", nullptr, nullptr, &kManagedNotPublic, &kSelfNotGlobal, true},
      {"fd20::1", nullptr, nullptr, &kManagedNotPublic, nullptr, true},
      {"2001:db8:a::1", nullptr, nullptr},  // public: allowed with or without the list
      {"fd10::5", &kManagedNotPublic, &kSelfSite},
      {"2001:db8:5::1", &kManagedSite, &kSelfSite},
      {"fd00::1", &kManagedNotPublic, nullptr},
      {"::ffff:100.64.1.1", &kReserved, nullptr},
      {"::1", &kManagedNotPublic, &kSelfNotGlobal},
      {"ff02::1", &kManagedNotPublic, &kSelfNotGlobal},
      {"2001:4860:4860::8888", nullptr, nullptr},
  };
  for (bool selfHosted : {false, true}) {
    SetPrivateNetworksAllowed(selfHosted);
    for (const auto& c : cases) {
      const std::string* w = selfHosted ? c.selfHosted : c.managed;
      const std::string want = w ? *w : "";
      // When the case does not differ, the zoned address must get exactly the reason of the bare
      // one.
      const std::string* zw = c.differs ? (selfHosted ? c.zonedSelfHosted : c.zonedManaged) : w;
      const std::string zonedWant = zw ? *zw : "";
      EXPECT_EQ(ForbidReason(A(c.addr)), want) << c.addr << " self-hosted=" << selfHosted;
      // JoinHostPort puts an IPv6 host in brackets, so the port can be split off again. An empty
      // message stands for permission.
      EXPECT_EQ(guardControl("tcp6", base::JoinHostPort(c.addr, "443")).message().empty(), want.empty()) << c.addr;
      // An interface name and a number are both accepted as zones. The check only parses the text,
      // so no such interface has to exist.
      for (const char* zone : {"eth0", "1", "lo"}) {
        const std::string zoned = std::string(c.addr) + "%" + zone;
        EXPECT_EQ(ForbidReason(A(zoned.c_str())), zonedWant) << zoned << " self-hosted=" << selfHosted;
        auto err = guardControl("tcp6", base::JoinHostPort(zoned, "443"));
        EXPECT_EQ(Is(err, ErrAddressRefused), !zonedWant.empty()) << zoned;
        // The refusal names the address without its zone.
        if (err) {
          EXPECT_EQ(err.message(), "netguard: address refused: refusing to connect to non-routable or metadata "
                                   "address " + std::string(c.addr))
              << zoned;
        }
      }
    }
  }
}

// NAT64 addresses (the well-known 64:ff9b::/96 and the local-use
// 64:ff9b:1::/48, whose IPv4 bytes sit around the u-octet) are refused when
// the IPv4 address they embed is, with its reason, as IPv4-mapped ones are.
TEST_F(NetguardTest, NAT64FormsOfRefusedAddresses) {
  // The deny address is public, so only the deny list can refuse its NAT64 form: cb 00 71 07 in
  // hexadecimal is 203.0.113.7.
  ASSERT_FALSE(SetDenyAddrsFromCSV("203.0.113.7"));
  ASSERT_FALSE(SetAllowedCIDRs({"10.20.0.0/16"}));
  struct Case {
    const char* addr;
    const std::string* managed;
    const std::string* selfHosted;
  };
  // In 64:ff9b:1:808:8:800:: bytes 6 and 7 are 08 08, byte 8 is 00 and is skipped, and bytes 9 and
  // 10 are 08 08, which gives 8.8.8.8. Reading bytes 6 to 9 instead would give 8.8.0.8. The last
  // entry ends like a loopback form but has neither prefix, so nothing is extracted from it.
  const Case cases[] = {
      {"64:ff9b::7f00:1", &kManagedNotPublic, &kSelfNotGlobal},  // 127.0.0.1
      {"64:ff9b::127.0.0.1", &kManagedNotPublic, &kSelfNotGlobal},
      {"64:ff9b::a9fe:a9fe", &kMetadata, &kMetadata},  // 169.254.169.254
      {"64:ff9b::a00:1", &kManagedNotPublic, nullptr},  // 10.0.0.1
      {"64:ff9b::6440:101", &kReserved, nullptr},       // 100.64.1.1
      {"64:ff9b::cb00:7107", &kDeny, &kDeny},           // 203.0.113.7
      {"64:ff9b::a14:305", nullptr, nullptr},           // 10.20.3.5, allow-listed
      {"64:ff9b::808:808", nullptr, nullptr},           // 8.8.8.8
      // 64:ff9b:1::/48: bytes 6-7 and 9-10; byte 8 (the u-octet) is skipped.
      {"64:ff9b:1:a9fe:a9:fe00::", &kMetadata, &kMetadata},
      {"64:ff9b:1:7f00:ff:100::", &kManagedNotPublic, &kSelfNotGlobal},  // 127.0.0.1, u-octet set
      {"64:ff9b:1:808:8:800::", nullptr, nullptr},                       // 8.8.8.8
      // Outside the prefixes: judged as IPv6.
      {"64:ff9b:2::7f00:1", nullptr, nullptr},
  };
  for (bool selfHosted : {false, true}) {
    SetPrivateNetworksAllowed(selfHosted);
    for (const auto& c : cases) {
      const std::string* w = selfHosted ? c.selfHosted : c.managed;
      EXPECT_EQ(ForbidReason(A(c.addr)), w ? *w : "") << c.addr << " self-hosted=" << selfHosted;
      // The dial check must refuse the same addresses, whatever the reason, so only the presence
      // of a reason is compared.
      auto err = guardControl("tcp6", base::JoinHostPort(c.addr, "80"));
      EXPECT_EQ(Is(err, ErrAddressRefused), w != nullptr) << c.addr;
    }
  }
  // Through the resolver too.
  auto resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<ResolvedAddr>> {
    auto a = *Addr::Parse("64:ff9b::7f00:1");
    // The length is passed explicitly because the raw bytes contain zeros, at which a plain C
    // string would end.
    return std::vector<ResolvedAddr>{{std::string(reinterpret_cast<const char*>(a.bytes()), 16), ""}};
  };
  // The loop ended in self-hosted mode, where loopback has a different text; the message below
  // expects the managed one.
  SetPrivateNetworksAllowed(false);
  auto err = CheckHostWith(base::Context::Background(), "nat64.example", resolve);
  EXPECT_TRUE(Is(err, ErrAddressRefused));
  EXPECT_EQ(err.message(), "netguard: address refused: \"nat64.example\" resolves to 64:ff9b::7f00:1, which is "
                           "refused: " + kManagedNotPublic);
}

TEST_F(NetguardTest, ConfigureFromEnvStopsAtFirstError) {
  // The blank part between the commas is skipped, so two prefixes are installed.
  setenv("PLV_NETGUARD_ALLOW_CIDRS", "10.0.0.0/8, ,192.168.1.0/24", 1);
  setenv("PLV_SITE_CIDRS", "primary=<fill-me>", 1);
  setenv("PLV_NETGUARD_DENY_ADDRS", "10.0.0.5", 1);
  auto err = ConfigureFromEnv();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("still the placeholder <fill-me>"), std::string::npos);
  // The allow-list comes first and is already in force when the site list fails. The deny variable
  // is valid but is never reached.
  EXPECT_EQ(AllowedCIDRs().size(), 2u);
  EXPECT_TRUE(SiteCIDRs().empty());
  EXPECT_TRUE(AbsoluteDenyAddrs().empty());

  // Only the faulty variable is mended; the other two are still set, so all three lists get
  // installed now.
  setenv("PLV_SITE_CIDRS", "primary=10.60.0.0/16", 1);
  ASSERT_FALSE(ConfigureFromEnv());
  EXPECT_EQ(SiteCIDRs().size(), 1u);
  EXPECT_EQ(AbsoluteDenyAddrs().size(), 1u);

  // The first variable now fails, so the call changes nothing and the lists of the previous run
  // stay.
  setenv("PLV_NETGUARD_ALLOW_CIDRS", "169.254.169.254/32", 1);
  EXPECT_TRUE(ConfigureFromEnv());

  unsetenv("PLV_NETGUARD_ALLOW_CIDRS");
  unsetenv("PLV_SITE_CIDRS");
  unsetenv("PLV_NETGUARD_DENY_ADDRS");
  // All three lists still hold entries at this point, so finding them empty proves that unset
  // variables clear them rather than leave them alone.
  ASSERT_FALSE(ConfigureFromEnv());
  EXPECT_TRUE(AllowedCIDRs().empty());
  EXPECT_TRUE(SiteCIDRs().empty());
  EXPECT_TRUE(AbsoluteDenyAddrs().empty());
}

// The bytes as a resolver delivers them, 4 for IPv4 and 16 for IPv6. A mapped address stays at 16,
// which lets the tests feed the mapped form to the host check.
std::string raw(const Addr& a) { return std::string(reinterpret_cast<const char*>(a.bytes()), a.size()); }

// A resolver answering from a table.
Resolver fakeResolver(std::map<std::string, std::vector<ResolvedAddr>> table) {
  // The table is moved into the closure, so the resolver owns its answers and can outlive the
  // argument.
  return [table = std::move(table)](const base::Context&, std::string_view host)
             -> base::Result<std::vector<ResolvedAddr>> {
    auto it = table.find(std::string(host));
    // Follows the "lookup <host>: <reason>" form that the Resolver contract asks for, since
    // CheckHost appends this text to its own.
    if (it == table.end()) return base::New("lookup " + std::string(host) + ": no such host");
    return it->second;
  };
}

TEST_F(NetguardTest, CheckHost) {
  auto mapped10 = raw(A("::ffff:10.0.0.5"));
  // mixed.example lists a public address before the private one, so a check that stopped at the
  // first address would pass it. odd.example has 5 bytes, a length that fits neither family.
  auto resolve = fakeResolver({
      {"public.example", {{raw(A("8.8.8.8")), ""}, {raw(A("2001:4860:4860::8888")), ""}}},
      {"mixed.example", {{raw(A("8.8.8.8")), ""}, {mapped10, ""}}},
      {"meta.example", {{raw(A("169.254.169.254")), ""}}},
      {"empty.example", {}},
      {"odd.example", {{"\x01\x02\x03\x04\x05", ""}}},
      {"ll.example", {{raw(A("fe80::1")), "eth0"}}},
  });
  auto ctx = base::Context::Background();

  EXPECT_FALSE(CheckHostWith(ctx, "public.example", resolve));

  auto err = CheckHostWith(ctx, "mixed.example", resolve);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrAddressRefused));
  // The resolver returned the mapped form, but the message shows the plain 10.0.0.5.
  EXPECT_EQ(err.message(), "netguard: address refused: \"mixed.example\" resolves to 10.0.0.5, which is refused: " +
                               kManagedNotPublic);

  err = CheckHostWith(ctx, "meta.example", resolve);
  EXPECT_TRUE(Is(err, ErrAddressRefused));
  EXPECT_EQ(err.message(),
            "netguard: address refused: \"meta.example\" resolves to 169.254.169.254, which is refused: " + kMetadata);

  err = CheckHostWith(ctx, "nosuch.example", resolve);
  EXPECT_EQ(err.message(), R"(netguard: resolve "nosuch.example": lookup nosuch.example: no such host)");
  // A failed lookup is an error but not a refusal; the empty and the odd answer below are treated
  // alike.
  EXPECT_FALSE(Is(err, ErrAddressRefused));

  err = CheckHostWith(ctx, "empty.example", resolve);
  EXPECT_EQ(err.message(), R"(netguard: "empty.example" resolved to no addresses)");
  EXPECT_FALSE(Is(err, ErrAddressRefused));

  err = CheckHostWith(ctx, "odd.example", resolve);
  EXPECT_EQ(err.message(), R"(netguard: "odd.example" resolved to an unparseable address)");
  EXPECT_FALSE(Is(err, ErrAddressRefused));

  // The resolver's zone stays on the address: an allow-listed link-local
  // subnet does not contain it.
  EXPECT_TRUE(Is(CheckHostWith(ctx, "ll.example", resolve), ErrAddressRefused));
  ASSERT_FALSE(SetAllowedCIDRs({"fe80::/10", "10.0.0.0/8"}));
  err = CheckHostWith(ctx, "ll.example", resolve);
  EXPECT_TRUE(Is(err, ErrAddressRefused));
  EXPECT_NE(err.message().find("resolves to fe80::1, which is refused"), std::string::npos) << err.message();
  EXPECT_FALSE(CheckHostWith(ctx, "mixed.example", resolve));
}

// The approved addresses come back in the resolver's order, unmapped, with an
// IPv6 zone kept for dialing; a refusal gives CheckHost's error and no list.
TEST_F(NetguardTest, CheckHostAddrs) {
  // nosuch.example is left out of the table on purpose, so that asking for it makes the resolver
  // fail.
  auto resolve = fakeResolver({
      {"multi.example", {{raw(A("8.8.8.8")), ""}, {raw(A("::ffff:1.1.1.1")), ""}, {raw(A("2001:4860::1")), ""}}},
      {"mixed.example", {{raw(A("8.8.8.8")), ""}, {raw(A("10.0.0.5")), ""}}},
      {"ll.example", {{raw(A("fe80::1")), "eth0"}}},
      {"zoned.example", {{raw(A("2001:4860::2")), "eth0"}}},
      {"odd.example", {{"\x01\x02\x03", ""}}},
  });
  auto ctx = base::Context::Background();

  auto got = CheckHostAddrsWith(ctx, "multi.example", resolve);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].String(), "8.8.8.8");
  EXPECT_EQ((*got)[1].String(), "1.1.1.1");
  // Checks the family as well as the text: the mapped answer has become a true IPv4 address.
  EXPECT_TRUE((*got)[1].Is4());
  EXPECT_EQ((*got)[2].String(), "2001:4860::1");

  // Covers a refusal after an approved address, a resolver failure, a bad length and a zoned
  // link-local address. Both functions must report each of them in the same words.
  for (const char* host : {"mixed.example", "nosuch.example", "odd.example", "ll.example"}) {
    auto r = CheckHostAddrsWith(ctx, host, resolve);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().message(), CheckHostWith(ctx, host, resolve).message()) << host;
  }
  EXPECT_TRUE(Is(CheckHostAddrsWith(ctx, "mixed.example", resolve).error(), ErrAddressRefused));

  ASSERT_FALSE(SetAllowedCIDRs({"fe80::/10"}));
  EXPECT_TRUE(Is(CheckHostAddrsWith(ctx, "ll.example", resolve).error(), ErrAddressRefused));
  // A public address needs no allow-list entry, so its zone does no harm to the verdict and comes
  // back with the address.
  auto zoned = CheckHostAddrsWith(ctx, "zoned.example", resolve);
  ASSERT_TRUE(zoned.ok()) << zoned.error().message();
  ASSERT_EQ(zoned->size(), 1u);
  EXPECT_EQ((*zoned)[0].String(), "2001:4860::2%eth0");

  // The system resolver: an IP literal is its own single address.
  ASSERT_FALSE(SetAllowedCIDRs({"127.0.0.0/8"}));
  auto lit = CheckHostAddrs(ctx, "127.0.0.7");
  ASSERT_TRUE(lit.ok()) << lit.error().message();
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_EQ((*lit)[0].String(), "127.0.0.7");
  EXPECT_TRUE(Is(CheckHostAddrs(ctx, "169.254.169.254").error(), ErrAddressRefused));
}

TEST_F(NetguardTest, CheckHostWithSystemResolver) {
  auto ctx = base::Context::Background();
  auto err = CheckHost(ctx, "127.0.0.1");
  EXPECT_TRUE(Is(err, ErrAddressRefused));
  EXPECT_EQ(err.message(),
            "netguard: address refused: \"127.0.0.1\" resolves to 127.0.0.1, which is refused: " + kManagedNotPublic);
  // Depends on the machine resolving localhost to loopback addresses, which is the usual setup.
  EXPECT_TRUE(Is(CheckHost(ctx, "localhost"), ErrAddressRefused));
  EXPECT_TRUE(Is(CheckHost(ctx, "::ffff:169.254.169.254"), ErrAddressRefused));
  ASSERT_FALSE(SetAllowedCIDRs({"127.0.0.0/8", "::1/128"}));
  EXPECT_FALSE(CheckHost(ctx, "127.0.0.1"));
  EXPECT_FALSE(CheckHost(ctx, "localhost"));
  EXPECT_FALSE(CheckHost(ctx, "[::1]").message().empty());  // brackets are not part of a host
}

TEST_F(NetguardTest, GuardControl) {
  struct Case {
    const char* addr;
    std::string err;  // empty: allowed
    bool refused;
  };
  // `refused` is kept apart from the text because three cases fail without being refusals: a host
  // name, which is not resolved here, and two addresses without a port.
  const Case cases[] = {
      {"8.8.8.8:53", "", false},
      {"[2001:4860:4860::8888]:443", "", false},
      {"10.0.0.1:443",
       "netguard: address refused: refusing to connect to non-routable or metadata address 10.0.0.1", true},
      {"169.254.169.254:80",
       "netguard: address refused: refusing to connect to non-routable or metadata address 169.254.169.254", true},
      {"[::1]:22", "netguard: address refused: refusing to connect to non-routable or metadata address ::1", true},
      {"[fe80::1%eth0]:22",
       "netguard: address refused: refusing to connect to non-routable or metadata address fe80::1", true},
      {"example.com:443",
       R"(netguard: dial address "example.com:443" did not resolve to a literal IP: ParseAddr("example.com"): unexpected character (at "example.com"))",
       false},
      {"10.0.0.1", R"(netguard: malformed dial address "10.0.0.1": address 10.0.0.1: missing port in address)", false},
      {"", R"(netguard: malformed dial address "": address : missing port in address)", false},
  };
  for (const auto& c : cases) {
    auto err = guardControl("tcp", c.addr);
    EXPECT_EQ(err.message(), c.err) << c.addr;
    EXPECT_EQ(Is(err, ErrAddressRefused), c.refused) << c.addr;
  }
  // The flag opens the private address that the table above saw refused, but not the metadata
  // address.
  SetPrivateNetworksAllowed(true);
  EXPECT_FALSE(guardControl("tcp4", "10.0.0.1:443"));
  EXPECT_TRUE(Is(guardControl("tcp4", "169.254.169.254:80"), ErrAddressRefused));
}

TEST(NetworkPolicy, Allowed) {
  auto A = [](const char* s) { return *Addr::Parse(s); };
  // An empty rule list answers true, the opposite of a guard list, where empty matches nothing.
  // ForbidReason passes a fixed list that is not empty.
  auto r = networkpolicy::Allowed(A("10.1.1.1"), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The match is in the second rule, so the search goes on after a miss.
  r = networkpolicy::Allowed(A("10.1.1.1"), {"192.168.0.0/16", "10.0.0.0/8"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = networkpolicy::Allowed(A("8.8.8.8"), {"192.168.0.0/16", "10.0.0.0/8"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The mapped entries never match an unmapped IPv4 address.
  r = networkpolicy::Allowed(A("10.1.1.1"), {"::ffff:10.0.0.0/104"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // An invalid address is an error rather than a plain "no", and the text gives the number of
  // rules. ForbidReason returns before this for such an address.
  r = networkpolicy::Allowed(Addr(), {"10.0.0.0/8", "fc00::/7"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "networkpolicy: cannot evaluate an unresolved client IP against 2 configured rule(s)");
  r = networkpolicy::Allowed(A("8.8.8.8"), {"10.0.0.0/8", "bogus"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(networkpolicy: invalid CIDR "bogus": netip.ParsePrefix("bogus"): no '/')");
  // The first matching rule wins before a later bad one is parsed.
  r = networkpolicy::Allowed(A("10.1.1.1"), {"10.0.0.0/8", "bogus"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace wendrel::netguard
