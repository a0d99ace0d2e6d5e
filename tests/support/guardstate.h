// The egress guard's process-wide state for the span of one test: saved
// when the fixture is made, restored when it goes, whatever the test
// changed in between (the private-networks flag, the allowed ranges, the
// absolute deny addresses). Tests that dial loopback open it here instead of
// setting and resetting the guard by hand. Header-only; the test program
// links the netguard package. Not thread-safe: make and drop it on the
// test's thread while no guarded work runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netguard/netguard.h"

namespace wendrel::testsupport {

class ScopedGuardState {
 public:
  ScopedGuardState() : private_(netguard::PrivateNetworksAllowed()), deny_(netguard::AbsoluteDenyAddrs()) {
    for (const auto& p : netguard::AllowedCIDRs()) allowed_.push_back(p.String());
  }
  ~ScopedGuardState() {
    netguard::SetPrivateNetworksAllowed(private_);
    (void)netguard::SetAllowedCIDRs(allowed_);  // were installed once: cannot fail
    netguard::SetAbsoluteDenyAddrs(deny_);
  }
  ScopedGuardState(const ScopedGuardState&) = delete;
  ScopedGuardState& operator=(const ScopedGuardState&) = delete;

  // Sets the private-networks flag (a self-hosted runner) until the end.
  void AllowPrivateNetworks(bool allowed) { netguard::SetPrivateNetworksAllowed(allowed); }
  // Installs `cidrs` as the allowed ranges until the end; the guard's error
  // for a bad entry.
  [[nodiscard]] base::Error AllowCIDRs(const std::vector<std::string>& cidrs) {
    return netguard::SetAllowedCIDRs(cidrs);
  }

 private:
  bool private_;
  std::vector<std::string> allowed_;
  std::vector<netguard::Addr> deny_;
};

}  // namespace wendrel::testsupport
