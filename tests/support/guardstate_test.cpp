/*
 * Checks that a ScopedGuardState undoes what a test did to the process-wide egress guard: state is
 * installed first, changed inside the fixture's scope and compared after it.
 */
#include "tests/support/guardstate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::testsupport {
namespace {

std::vector<std::string> allowed() {
  std::vector<std::string> out;
  for (const auto& p : netguard::AllowedCIDRs()) out.push_back(p.String());
  return out;
}

TEST(ScopedGuardState, RestoresWhatTheTestChanged) {
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"10.1.0.0/16"}));
  netguard::SetAbsoluteDenyAddrs({*netguard::Addr::Parse("192.0.2.7")});
  {
    ScopedGuardState guard;
    guard.AllowPrivateNetworks(true);
    ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.1/32", "10.9.0.0/24"}));
    // Goes straight to netguard: the destructor writes back its own copy, so it undoes this too.
    netguard::SetAbsoluteDenyAddrs({});
    EXPECT_TRUE(netguard::PrivateNetworksAllowed());
    EXPECT_EQ(allowed(), (std::vector<std::string>{"127.0.0.1/32", "10.9.0.0/24"}));
    // A bad entry is the guard's error, and changes nothing.
    EXPECT_TRUE(guard.AllowCIDRs({"not-a-cidr"}));
    EXPECT_EQ(allowed().size(), 2u);
  }
  // Nothing above sets the flag before the fixture, so this relies on it starting out false.
  EXPECT_FALSE(netguard::PrivateNetworksAllowed());
  EXPECT_EQ(allowed(), (std::vector<std::string>{"10.1.0.0/16"}));
  ASSERT_EQ(netguard::AbsoluteDenyAddrs().size(), 1u);
  EXPECT_EQ(netguard::AbsoluteDenyAddrs()[0].String(), "192.0.2.7");
}

}  // namespace
}  // namespace wendrel::testsupport
